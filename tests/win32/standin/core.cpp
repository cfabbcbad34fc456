// The stand-in's plumbing: faults, the UI thread's message window, the relay connection, strings and
// reference counts.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "standin.h"

namespace standin {

namespace {

// Carries work and messages between the host's UI thread and a test relay, and counts each misuse
// it detects as a fault. A detached reader thread cuts the relay's bytes into JSON lines and hands
// each one to UiThread::post, which turns it into a window message, so the event handler runs on
// the thread that called start(). Jobs that land while a host handler is on the stack are parked
// and posted again once the outermost handler returns. start() has to succeed before connect(),
// because posting without the pump window yields a fault instead of a job.
std::atomic<long> g_faults{0};
constexpr UINT kJobMessage = WM_APP + 1;
constexpr wchar_t kPumpClass[] = L"ValdrenWebView2StandInPump";

HWND g_pump = nullptr;
DWORD g_ui_thread = 0;
// A depth, not a flag: a callback nested in another goes 1, 2, 1, and parked jobs must wait for 0.
// It has no lock, so callback() belongs on the pump's thread, where run_job reads it.
int g_callback_depth = 0;
// Limits the report to one per outermost handler: a nested loop that delivers ten jobs parks ten
// but faults once.
bool g_reentry_reported = false;
std::deque<std::function<void()>> g_deferred;

SOCKET g_socket = INVALID_SOCKET;
std::mutex g_send_mutex;

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (const char* path = std::getenv("VALDREN_STANDIN_LOG"); path != nullptr && path[0] != '\0') {
    if (FILE* f = std::fopen(path, "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

void run_job(std::function<void()>* job) {
  // Takes ownership before anything else, so the heap copy made by post() is freed on both paths;
  // when parking, the callable is moved out and just the empty shell is deleted.
  std::unique_ptr<std::function<void()>> owned(job);
  if (g_callback_depth > 0) {
    // Our message reached a message loop that runs inside one of the host's handlers.
    if (!g_reentry_reported) {
      g_reentry_reported = true;
      fault(
          "a message loop ran inside a WebView2 handler; the runtime does not support that re-entrancy "
          "and would leave the handler on the stack");
    }
    g_deferred.push_back(std::move(*owned));
    return;
  }
  (*owned)();
}

LRESULT CALLBACK pump_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kJobMessage) {
    run_job(reinterpret_cast<std::function<void()>*>(lparam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Watches COM's task allocator, so a string the stand-in handed out and the host frees twice is caught
// (and its second free skipped) instead of corrupting the heap silently.
class StringWatch final : public IMallocSpy {
 public:
  // Keeps an address in at most one of the two sets, since a new string may sit where a freed one
  // used to be.
  void given(void* p) {
    std::lock_guard lock(mutex_);
    given_.insert(p);
    freed_.erase(p);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMallocSpy) ? this : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives as long as the process
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
  void* STDMETHODCALLTYPE PostAlloc(void* p) override {
    std::lock_guard lock(mutex_);
    freed_.erase(p);  // the allocator may hand a freed address out again
    return p;
  }
  void* STDMETHODCALLTYPE PreFree(void* p, BOOL) override {
    bool twice = false;
    {
      // The lock ends with this block, so fault() does its file and socket work without it; a COM
      // allocation made there would otherwise re-enter a mutex that is not recursive.
      std::lock_guard lock(mutex_);
      // The first free moves the address from given_ to freed_; a second finds it in freed_ alone
      // and counts as a double free. Addresses in neither set, such as the host's own allocations,
      // pass through untouched.
      if (given_.erase(p) != 0)
        freed_.insert(p);
      else
        twice = freed_.count(p) != 0;
    }
    if (!twice) return p;
    fault("a string the runtime returned was freed twice (CoTaskMemFree on a freed pointer)");
    return nullptr;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* p, SIZE_T size, void** out, BOOL) override {
    *out = p;
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* p, BOOL) override { return p; }
  void* STDMETHODCALLTYPE PreGetSize(void* p, BOOL) override { return p; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* p, BOOL) override { return p; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

 private:
  std::mutex mutex_;
  std::set<void*> given_, freed_;
};

StringWatch g_strings;
// give_string records strings only when this is set: without the spy no PreFree would take them
// out, and given_ would just grow.
bool g_strings_watched = false;

}  // namespace

void fault(const std::string& text) {
  long n = ++g_faults;
  log_line("standin FAULT " + std::to_string(n) + ": " + text);
  // Without a connection send() returns at once, so the logged line is then the sole record.
  Relay::send({{"op", "fault"}, {"text", text}});
}

long fault_count() {
  return g_faults.load();
}

void note(const std::string& text) {
  if (std::getenv("VALDREN_STANDIN_VERBOSE") != nullptr) log_line("standin: " + text);
}

bool UiThread::start() {
  // A repeated call builds nothing and succeeds only on the thread that owns the pump.
  if (g_pump != nullptr) return GetCurrentThreadId() == g_ui_thread;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = pump_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kPumpClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // A message-only window is never shown, but any message loop on this thread dispatches to it,
  // even one nested in a host handler. That is how run_job gets to see the re-entrancy.
  g_pump = CreateWindowExW(0, kPumpClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  g_strings_watched = SUCCEEDED(CoRegisterMallocSpy(&g_strings));
  if (!g_strings_watched) note("COM's allocator cannot be watched here: strings freed twice go unseen");
  g_ui_thread = GetCurrentThreadId();
  return g_pump != nullptr;
}

DWORD UiThread::id() {
  return g_ui_thread;
}

void UiThread::post(std::function<void()> job) {
  // A window message carries just integers, so the job travels as a raw heap pointer. run_job
  // frees it after delivery; if posting fails, it has to be deleted here.
  auto* owned = new std::function<void()>(std::move(job));
  if (g_pump == nullptr || !PostMessageW(g_pump, kJobMessage, 0, reinterpret_cast<LPARAM>(owned))) {
    delete owned;
    fault("the stand-in could not post to the UI thread's message loop");
  }
}

void UiThread::callback(const char* what, const std::function<void()>& handler) {
  note(std::string("calling the host: ") + what);
  ++g_callback_depth;
  handler();
  if (--g_callback_depth == 0) {
    g_reentry_reported = false;
    // Whatever arrived during the handler runs now, in order, from the loop again.
    while (!g_deferred.empty()) {
      // Posted rather than run here, so each parked job starts from the message loop and not on
      // top of callback()'s caller.
      UiThread::post(std::move(g_deferred.front()));
      g_deferred.pop_front();
    }
  }
}

// Returns an empty string on success and the reason on failure. When already connected it also
// returns empty, and the new on_event is dropped.
std::string Relay::connect(std::function<void(const Json&)> on_event) {
  if (g_socket != INVALID_SOCKET) return {};
  const char* address = std::getenv("VALDREN_STANDIN_RELAY");
  if (address == nullptr || address[0] == '\0') return "VALDREN_STANDIN_RELAY is not set";
  std::string text = address;
  // Splits at the last colon: "relay:9000" gives the host "relay" and the port "9000".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return "VALDREN_STANDIN_RELAY is not host:port: " + text;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "WSAStartup failed";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.substr(0, colon).c_str(), text.substr(colon + 1).c_str(), &hints, &found) != 0)
    return "the relay's address cannot be resolved: " + text;
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  int connected =
      s == INVALID_SOCKET ? SOCKET_ERROR : ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
  freeaddrinfo(found);
  if (connected == SOCKET_ERROR) {
    if (s != INVALID_SOCKET) closesocket(s);
    return "the relay does not answer on " + text;
  }
  int one = 1;
  // Turns off Nagle's algorithm, so short lines are not held back to be merged with later ones.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  g_socket = s;
  std::thread([s, on_event = std::move(on_event)] {
    std::string buffer;
    char chunk[64 * 1024];
    for (;;) {
      int got = recv(s, chunk, sizeof chunk, 0);
      // Zero means the relay closed the connection and a negative value an error; both end the
      // reader.
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      // TCP keeps no line boundaries, so a chunk may hold several lines or part of one. With
      // "{}\n{}\n{" two events are posted and the last brace waits in the buffer for the next
      // recv.
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        // The false argument makes a bad line come back as a discarded value; an exception
        // escaping this thread would end the process.
        Json event = Json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        if (event.is_discarded() || !event.is_object()) {
          UiThread::post([] { fault("the relay sent a line that is not a JSON object"); });
          continue;
        }
        UiThread::post([on_event, event = std::move(event)] { on_event(event); });
      }
    }
    // Posted like the events, so it queues behind those already sent to the UI thread. The null
    // Json marks the disconnect and cannot be mistaken for an event, since those are passed on
    // only if they are objects.
    UiThread::post([on_event] {
      g_socket = INVALID_SOCKET;
      on_event(Json());
    });
  }).detach();
  return {};
}

bool Relay::connected() {
  return g_socket != INVALID_SOCKET;
}

void Relay::send(const Json& message) {
  if (g_socket == INVALID_SOCKET) return;
  // Invalid UTF-8 is replaced instead of throwing. The compact dump escapes line breaks inside
  // strings, so the added newline is the only one and ends the message.
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Held until the whole line is out, so lines from two threads cannot mix when a send is partial.
  std::lock_guard lock(g_send_mutex);
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    int sent = ::send(g_socket, at, static_cast<int>(left), 0);
    if (sent <= 0) return;
    at += sent;
    left -= static_cast<std::size_t>(sent);
  }
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  // A length of -1 counts the terminator: "abc" gives 4, so the string gets 3 characters and the
  // second call writes its zero onto the string's own terminator. A failed conversion gives 0 and
  // an empty result.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  // The conversion rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The copy comes from COM's task allocator and belongs to the caller, who frees it with
// CoTaskMemFree.
HRESULT give_string(const std::string& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::wstring wide = widen(text);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(wide.begin(), wide.end(), copy);
  copy[wide.size()] = L'\0';
  if (g_strings_watched) g_strings.given(copy);
  *out = copy;
  return S_OK;
}

bool same_iid(REFIID a, const GUID& b) {
  return IsEqualGUID(a, b) != FALSE;
}

ULONG Tracked::add_ref() {
  // Tested before the increment, so an AddRef from zero is reported even though the count then
  // rises to 1.
  if (count_.load() <= 0) fault(std::string(name_) + ": AddRef on an object whose last reference is gone");
  return static_cast<ULONG>(++count_);
}

ULONG Tracked::release() {
  long left = --count_;
  if (left < 0) fault(std::string(name_) + ": Release past zero (more releases than references)");
  // Clamped because -1 as a ULONG would read as 4294967295. The count itself stays negative, so a
  // further surplus release faults again.
  return left < 0 ? 0 : static_cast<ULONG>(left);
}

bool Tracked::enter(const char* method) const {
  // The thread is checked first, so a call that is wrong in both ways is reported as a thread
  // fault only.
  if (GetCurrentThreadId() != owner_) {
    fault(std::string(name_) + "::" + method + " called from thread " + std::to_string(GetCurrentThreadId()) +
          "; WebView2 objects belong to the UI thread that created them (" + std::to_string(owner_) + ")");
    return false;
  }
  if (count_.load() <= 0) {
    fault(std::string(name_) + "::" + method + " called after its last reference was released");
    return false;
  }
  return true;
}

}  // namespace standin
