/*
 * Gives tests a throwaway environment and runs code inside it, either in this process or in a
 * child. The fixture's setup swaps process-wide state (environment variables, or registry values
 * on Windows) for folders under its own temporary directory, keeps the former values, and its
 * teardown puts them back. Because that state belongs to the whole process, tests that redirect it
 * cannot overlap in one process. Commands go through a dispatcher and block for their answer,
 * while child programs exchange data through files that are polled or read back after exit.
 */
#include "support/temp_env.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/win_text.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "state/settings.h"

namespace valdren::test {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("valdren-test-" + std::to_string(rd()));
    // create_directory returns false when the folder already exists, so a taken number just draws
    // another one; a real failure, such as an unwritable temporary folder, throws and ends the
    // loop.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overloads keep failures from throwing, since an exception leaving a destructor
  // would end the test program. An error stops the permission walk early, but the removal is still
  // tried.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

#if defined(_WIN32)
void set_env(const char* name, const std::string& value) {
  ::_putenv_s(name, value.c_str());
}
void unset_env(const char* name) {
  ::_putenv_s(name, "");
}
#else
void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}
void unset_env(const char* name) {
  ::unsetenv(name);
}
#endif

#if defined(_WIN32)
// The launcher asks the known-folder API, which reads the user's shell-folder registry values, not the
// environment: the redirection holds for this process and the programs it starts, until it is undone.
// (Wine has no SHSetKnownFolderPath; the registry values are what it and Windows read.)
std::optional<fs::path> redirect_known_folder(const KNOWNFOLDERID& id, const wchar_t* value_name,
                                              const std::optional<fs::path>& folder) {
  constexpr const wchar_t* kUserShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  constexpr const wchar_t* kShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  wchar_t* current = nullptr;
  std::optional<fs::path> before;
  // The flag asks for the path even when the folder does not exist. The buffer belongs to the
  // caller whether or not the call succeeds, and freeing null does nothing, so the free below
  // needs no condition.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &current)))
    before = fs::path(current);
  ::CoTaskMemFree(current);
  if (folder) {
    const std::wstring& value = folder->native();
    // The registry wants the size in bytes with the terminating null counted: a path of 4
    // characters gives (4 + 1) * 2 = 10 with the 2-byte wchar_t of Windows.
    auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    LSTATUS a = ::RegSetKeyValueW(HKEY_CURRENT_USER, kUserShellFolders, value_name, REG_EXPAND_SZ,
                                  value.c_str(), bytes);
    LSTATUS b = ::RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, value_name, REG_SZ, value.c_str(), bytes);
    // Both values are written before either result is looked at, so the message shows both codes.
    // ADD_FAILURE marks the test failed but lets it go on, and the former folder is still
    // returned.
    if (a != ERROR_SUCCESS || b != ERROR_SUCCESS)
      ADD_FAILURE() << "cannot redirect " << platform::narrow(value_name) << ": " << a << " " << b;
  }
  return before;
}
#else
std::optional<fs::path> redirect_env_folder(const char* name, const std::optional<fs::path>& folder) {
  std::optional<fs::path> before;
  // The text is copied into a path before the variable changes, because the pointer from getenv
  // may not survive a later setenv or unsetenv. A variable that was not set stays nullopt, which
  // on the way back means unset it again.
  if (const char* x = std::getenv(name)) before = fs::path(x);
  if (folder)
    set_env(name, folder->string());
  else
    unset_env(name);
  return before;
}
#endif

}  // namespace

std::optional<fs::path> redirect_config_home(const std::optional<fs::path>& folder) {
#if defined(_WIN32)
  return redirect_known_folder(FOLDERID_RoamingAppData, L"AppData", folder);
#else
  return redirect_env_folder("XDG_CONFIG_HOME", folder);
#endif
}

std::optional<fs::path> redirect_state_home(const std::optional<fs::path>& folder) {
#if defined(_WIN32)
  return redirect_known_folder(FOLDERID_LocalAppData, L"Local AppData", folder);
#else
  return redirect_env_folder("XDG_STATE_HOME", folder);
#endif
}

// Each former value is read before its variable is overwritten. home_ is a member, so its folder
// exists before this runs and is deleted only after TearDown has pointed everything away from it.
void IsolatedHome::SetUp() {
  // had_home_ tells a HOME that was unset from one that was set but empty; old_home_ alone is an
  // empty string in both cases.
  if (const char* h = std::getenv("HOME")) had_home_ = true, old_home_ = h;
  set_env("HOME", home_.path().string());
  old_config_ = redirect_config_home(home_.path() / "config");
  old_state_ = redirect_state_home(home_.path() / "state");
#if !defined(_WIN32)
  // The data folder too: the game's start through Wine makes its prefix's folder there.
  if (const char* d = std::getenv("XDG_DATA_HOME")) old_data_ = std::string(d);
  set_env("XDG_DATA_HOME", (home_.path() / "data").string());
#endif
}

void IsolatedHome::TearDown() {
  if (had_home_)
    set_env("HOME", old_home_);
  else
    unset_env("HOME");
  redirect_config_home(old_config_);
  redirect_state_home(old_state_);
#if !defined(_WIN32)
  if (old_data_)
    set_env("XDG_DATA_HOME", *old_data_);
  else
    unset_env("XDG_DATA_HOME");
#endif
}

void run_games_without_wine([[maybe_unused]] const fs::path& home, [[maybe_unused]] const std::string& script) {
#if !defined(_WIN32)
  const fs::path runner = home / "bin" / "wine";
  write_file(runner, script);
  // The file was just written as plain data; without the execute bit the script could not be
  // started in Wine's place.
  fs::permissions(runner, fs::perms::owner_all);
  // Loading first and changing two fields keeps whatever settings the test has already stored. The
  // configuration root must be redirected before this, or the save would reach the user's own
  // settings.
  state::Settings settings = state::load_settings();
  settings.wine_path = runner.string();
  settings.wine_prefix = (home / "wine-prefix").string();
  ASSERT_TRUE(state::save_settings(settings));
#endif
}

// The "config" part must match the folder that SetUp hands to redirect_config_home.
fs::path IsolatedHome::settings_file() const {
  return home_.path() / "config" / "com.valdren.launcher" / "settings.json";
}

void RecordingHost::deliver_event(const std::string& name, const Json& payload) {
  // Deliveries may come from a worker thread while the test reads, so every access to the three
  // lists takes this mutex. The getters return copies, which stay valid after the lock is
  // released.
  std::lock_guard lock(mutex_);
  events_.emplace_back(name, payload);
}

void RecordingHost::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void RecordingHost::deliver_channel_message(std::uint64_t channel, const Json& message) {
  std::lock_guard lock(mutex_);
  channel_messages_.emplace_back(channel, message);
}

std::vector<std::pair<std::uint64_t, Json>> RecordingHost::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}

std::vector<std::pair<std::string, Json>> RecordingHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> RecordingHost::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

// Blocks without a time limit, so a command that never answers hangs the test here.
Answer call(Dispatcher& dispatcher, const std::string& name, const Json& args) {
  // Promise and counter are shared with the callback, so a second answer that arrives after this
  // function has returned still finds them alive.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<int>>(0);
  dispatcher.invoke(name, args, [promise, answered](Answer a) {
    // fetch_add returns the count before the addition: 0 for the first answer, which fills the
    // promise, and 1 for a second, which is reported instead. Setting the promise twice would
    // throw inside the dispatcher's caller.
    if (answered->fetch_add(1) == 0)
      promise->set_value(std::move(a));
    else
      ADD_FAILURE() << "command answered twice";
  });
  return future.get();
}

// A file that is missing or cannot be opened reads as an empty string, which the polling functions
// rely on to mean "not yet".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> wait_for_game_record(const fs::path& record, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Wine may show the renamed record a moment before it can be opened.
    const bool counted =
        !lines.empty() && !lines[0].empty() && lines[0].find_first_not_of("0123456789") == std::string::npos;
    // The two extra lines are the count itself and the working folder: with "2" on top, the record
    // is whole at 4 lines. The digits check comes first because stoul throws on text that is not a
    // number. At the limit the partial lines are returned, so callers must check them.
    if ((counted && lines.size() == std::stoul(lines[0]) + 2) || std::chrono::steady_clock::now() >= until)
      return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

#if defined(_WIN32)
std::expected<void*, std::string> start_invoke(const std::vector<std::string>& args, void* in, void* out,
                                               void* err) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring exe = platform::widen(VALDREN_INVOKE_PATH);
  // The program's own path comes first, quoted like the arguments: an argument a b becomes "a b"
  // and stays one argument despite its space.
  std::wstring command_line = L"\"" + exe + L"\"";
  for (const auto& a : args) command_line += L" \"" + platform::widen(a) + L"\"";
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance must be
  // TRUE for the child to receive the three standard handles. The caller owns the returned process
  // handle and must close it.
  if (!::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
    return std::unexpected("valdren-invoke did not start: " + platform::last_error_text());
  ::CloseHandle(process.hThread);
  return process.hProcess;
}
#endif

InvokeRun run_invoke(const std::string& input, const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir io;
  fs::path in = io / "in.jsonl", out = io / "out.jsonl";
  write_file(in, input);
  int exit_code = -1;
#if defined(_WIN32)
  // The child inherits this process's environment; the configuration folder is redirected as the
  // launcher finds it (see redirect_config_home).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The outer optional says whether the configuration folder was redirected at all, the inner one
  // what it was before, which may itself be nothing.
  std::optional<std::optional<fs::path>> saved_config;
  for (const auto& [k, v] : env) {
    if (k == "XDG_CONFIG_HOME") {
      saved_config = redirect_config_home(fs::path(v));
      continue;
    }
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    set_env(k.c_str(), v);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  platform::UniqueHandle in_handle(
      ::CreateFileW(in.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr));
  platform::UniqueHandle out_handle(
      ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  if (auto process = start_invoke({}, in_handle.get(), out_handle.get(), ::GetStdHandle(STD_ERROR_HANDLE))) {
    platform::UniqueHandle owned_process(*process);
    ::WaitForSingleObject(owned_process.get(), INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(owned_process.get(), &code)) exit_code = static_cast<int>(code);
  } else {
    ADD_FAILURE() << process.error();
  }
  out_handle.reset();
  for (const auto& [k, v] : saved) v ? set_env(k.c_str(), *v) : unset_env(k.c_str());
  if (saved_config) redirect_config_home(*saved_config);
#else
  // The variables are set in the child only, so this process has nothing to restore. The reopened
  // stdin and stdout carry over through execl, which returns only on failure; the child then
  // leaves with 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::freopen(in.c_str(), "rb", stdin);
    std::freopen(out.c_str(), "wb", stdout);
    ::execl(VALDREN_INVOKE_PATH, VALDREN_INVOKE_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status of its own and is reported as -1.
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  InvokeRun run;
  run.exit_code = exit_code;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // A bad line fails the test but does not stop the loop, so the lines after it are still
    // collected.
    try {
      run.lines.push_back(Json::parse(line));
    } catch (const Json::exception&) {
      ADD_FAILURE() << "valdren-invoke wrote a line that is not JSON: " << line;
    }
  }
  return run;
}

#if !defined(_WIN32)
RecordingOpener::RecordingOpener(const fs::path& folder) : record_(folder / "opened") {
  old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script's ">" empties the record at each start, so only the last start's arguments remain.
  write_file(folder / "bin" / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record_.string() + "\"\n");
  fs::permissions(folder / "bin" / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", ((folder / "bin").string() + ":" + old_path_).c_str(), 1);
}

RecordingOpener::~RecordingOpener() {
  ::setenv("PATH", old_path_.c_str(), 1);
}

std::string RecordingOpener::opened() const {
  // The stand-in creates the file before it writes the line: wait for the whole line.
  std::string text;
  // Up to 500 tries 10 ms apart, about 5 seconds of waiting. A test expecting no start pays all of
  // it before getting the empty string.
  for (int i = 0; i < 500 && !(text = read_file(record_)).ends_with('\n'); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return text;
}
#endif

}  // namespace valdren::test
