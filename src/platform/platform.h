#pragma once
// Every operating-system call of the launcher goes through here, with one backend per system: linux/ and
// windows/ (Win32, UTF-16 at the call). Texts and paths cross this line as UTF-8.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace valdren::platform {

namespace fs = std::filesystem;

// "<system message> (os error N)": the form every OS failure reaches the page in.
std::string os_error_text(std::error_code ec);
std::string os_error_text(int native_code);

// Paths from and to UTF-8 text (what the page and JSON carry), whatever the system's own encoding.
fs::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const fs::path& path);

// Creates `path` and its missing parents; an existing folder is fine. Failures carry the system's own
// error number (on Windows the std::filesystem calls would report errno-style codes).
std::expected<void, std::string> create_directories(const fs::path& path);

// The per-user roaming configuration root (XDG config home here, %APPDATA% on Windows).
std::expected<fs::path, std::string> user_config_root();

// The per-user root for what the launcher keeps about itself that is neither configuration nor cache,
// such as its logs: the XDG state home here (~/.local/state by default), %LOCALAPPDATA% on Windows.
std::expected<fs::path, std::string> user_state_root();

// The operating system's name and version, for the log ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18
// x86_64"; "Windows 10.0.19045", with Wine's own version when it runs there).
std::string os_version();

// The running Windows' version numbers as the system itself reports them, whatever the program's
// manifest declares (Windows 7 is 6.1, 8.1 is 6.3, 10 and 11 are 10.0 with 11 from build 22000).
// nullopt on other systems, or when Windows does not say.
struct WindowsVersion {
  unsigned long major = 0, minor = 0, build = 0;
};
std::optional<WindowsVersion> windows_version();

// The per-user data root for what the launcher keeps beside its settings (XDG data home here,
// %LOCALAPPDATA% on Windows).
std::expected<fs::path, std::string> user_data_root();

// The per-user temporary folder.
fs::path temp_root();

// Replaces `path` with `bytes` so that a crash leaves either the old or the new content, never a
// truncated file: write a sibling temporary file, flush it to disk, rename it over the target.
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes);

// The whole content of a regular file (a folder or other non-file is an error).
std::expected<std::string, std::string> read_file(const fs::path& path);

// The whole content of a regular file, or nullopt when nothing exists at `path`. Any other failure (no
// access, a folder, a read error) is an error, so a caller never takes an unreadable file for a missing one.
std::expected<std::optional<std::string>, std::string> read_file_if_present(const fs::path& path);

// Creates or truncates `path` and writes `bytes` in place.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes);

// Starts `program` with `args` in `working_dir` without waiting for it; nothing of the child is kept. The
// program gets no descriptor or handle of ours beyond its standard ones.
// A program without a folder part is looked up on the search path. A relative program with a folder
// part names a file relative to the caller's working folder, never to `working_dir` (as CreateProcessW
// reads its application name on Windows). A file the system cannot execute is a failure, never run by a
// shell.
std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir);

// A variable the started program gets on top of the launcher's own environment (replacing one of the
// same name).
struct EnvironmentVariable {
  std::string name, value;
};
// As above, with `environment` added to what the program inherits.
std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir,
                                                const std::vector<EnvironmentVariable>& environment);

// How a watched program ended: its exit code, or the signal that ended it.
struct ProcessEnd {
  int exit_code = 0;
  int signal = 0;  // nonzero: ended by this signal
  bool failed() const { return signal != 0 || exit_code != 0; }
};

// A program started by spawn_watched. The program outlives this object and is never waited for beyond
// what wait_for asks; its output goes on being read (and dropped) while the launcher runs, so it never
// blocks on a full pipe.
class WatchedProcess {
 public:
  struct State;
  explicit WatchedProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits at most `limit` for the program to end; nullopt while it still runs.
  std::optional<ProcessEnd> wait_for(std::chrono::milliseconds limit);
  // The last lines the program wrote to its standard output and error, oldest first. After the program
  // ended, it first waits a moment for what it wrote before its end to be read.
  std::vector<std::string> last_lines();

 private:
  std::shared_ptr<State> state_;
};

// As spawn_detached with `environment`, but the exit status and the last `kept_lines` lines of the
// program's output are kept. Linux only: the game's start through Wine.
std::expected<WatchedProcess, std::string> spawn_watched(const fs::path& program,
                                                         const std::vector<std::string>& args,
                                                         const fs::path& working_dir,
                                                         const std::vector<EnvironmentVariable>& environment,
                                                         std::size_t kept_lines);

// Removes `path` and everything below it without ever following a link: a link anywhere, `path` itself
// included, goes as a link and what it names stays. Nothing at `path` is fine. The first failure is
// reported after everything else that could go has gone.
std::expected<void, std::string> remove_tree(const fs::path& path);

// The program `name` as the system's search path finds it (PATH here, with ".exe" assumed on Windows):
// the first regular file the user may execute. Empty and relative entries of the search path are passed
// over, so the working folder never supplies the program.
std::optional<fs::path> find_program_on_path(std::string_view name);

// True when `path` is a regular file (after links) that the user may execute.
bool is_executable_file(const fs::path& path);

// The install folder the page proposes before the player has chosen one. Windows must answer exactly
// "C:\Valdren"; here it is "Games/Valdren" in the user's home folder, an absolute path.
std::expected<fs::path, std::string> default_install_folder();

// Shows a folder in the desktop's file manager ("explorer" on Windows, xdg-open here).
std::expected<void, std::string> open_in_file_manager(const std::string& folder);

// Opens an address with the desktop's default handler (the browser for web addresses).
std::expected<void, std::string> open_with_default_handler(const std::string& url);

// What the system's own proxy setting says for one address. On Windows that is the player's setting
// as WinHTTP reads it for the current user (a fixed proxy with its bypass list, or an automatic
// configuration script, found or named); elsewhere there is none, and libcurl's environment rules are all.
struct SystemProxy {
  std::optional<std::string> proxy;  // "http://host:port" as libcurl takes it, or nullopt to go directly
  // Why the setting could not be followed (a malformed list, a script that failed); the address then
  // goes directly, and a failure of it says this too. Empty when the setting was followed.
  std::string problem;
};
SystemProxy system_proxy_for(const std::string& url);

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> environment_variable(const char* name);

// Fills `out` from the operating system's random generator.
std::expected<void, std::string> random_bytes(void* out, std::size_t size);

// The running executable's own path (for restarting the launcher).
std::expected<fs::path, std::string> current_executable();

// Adds the execute bits that `unix_permissions` (as stored in an archive) grants to the file's current
// permissions; never removes a bit. Nothing to do where files carry no executable bit (Windows).
void allow_execution(const fs::path& file, unsigned unix_permissions);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end; `meanwhile`, when
// given, runs on the calling thread before the wait. Neither must throw.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work,
                                                          const std::function<void()>& meanwhile = {});

// Creates the folder `path`, open to the current user only (on Windows an access list of the user alone,
// nothing inherited); false when something already exists there.
std::expected<bool, std::string> create_private_folder(const fs::path& path);

// Removes a folder that create_private_folder made, with the files in it: only when `path` is a folder
// itself (never a link or junction), the current user owns it and it holds regular files alone. A file
// that cannot be deleted (a program running from it) keeps the folder and what is left in it. True when
// the folder is gone.
bool remove_private_folder(const fs::path& path);

// Windows: sets the text value `name` under HKEY_CURRENT_USER\`key` (created when missing), or removes
// the value for nullopt (a missing one is fine). Elsewhere there is no such store and nothing happens.
std::expected<void, std::string> set_user_registry_text(std::string_view key, std::string_view name,
                                                        const std::optional<std::string>& value);

// The bytes this user may still write on the volume that holds the folder `path`.
std::expected<std::uint64_t, std::string> free_space(const fs::path& path);

// What an install folder turned out to be when it was made ready.
enum class InstallFolder {
  ready,          // created now, or already there and the current user's own
  link,           // a link or junction: another account may have planted it before the first install
  foreign_owner,  // owned by another account, who could change what the launcher writes there
};
// Creates `path` and its missing parents. When the folder `path` itself is created here, on Windows it
// gets an access list of its own (the current user, SYSTEM and the administrators; nothing inherited
// from above, where every account may write, as on a drive's root). A folder already there is
// checked, not changed: on Windows a link or junction there is `link`; on both systems a folder another
// account owns is `foreign_owner` (the administrators and SYSTEM count as the user's own on Windows).
std::expected<InstallFolder, std::string> prepare_install_folder(const fs::path& path);

// Why another account could change what a folder holds behind the user's back.
struct SharedFolder {
  fs::path folder;  // the first such folder, from the top down
  enum class Why {
    foreign_owner,  // owned by an account other than the user, root (SYSTEM, the administrators, TrustedInstaller)
    others_replace,  // others may rename or replace its entries: group- or other-writable without the
                     // sticky bit here; delete-child, delete, write-DAC or write-owner for others on Windows
  } why;
};
// The folder `path` (links on the way followed, as opening it does) and each folder above it up to the
// root, checked from the top: nullopt when only the user and the system's own accounts can rename or
// replace what they hold. A right to create entries alone (C:\ for every user, a folder under /mnt) is
// no doubt: it cannot take away what the launcher put there.
std::expected<std::optional<SharedFolder>, std::string> shared_folder_doubt(const fs::path& path);

// Starts `file` as the desktop's "open" does, with `parameters` that are already quoted for a Windows
// command line (joined there by single spaces). Here the file itself is executed with the parameters
// as its arguments, after being made executable for its owner. Nothing is waited for.
std::expected<void, std::string> shell_open(const fs::path& file, const std::vector<std::string>& parameters);

class Folder;

// An exclusive lock on the file `path` (created when missing, a link there is refused), held until the
// object goes. Locks exclude each other also between two holders in one process.
class FileLock {
 public:
  // Waits until the lock is free.
  static std::expected<FileLock, std::string> acquire(const fs::path& path);
  // Answers nullopt at once when another holder has it.
  static std::expected<std::optional<FileLock>, std::string> try_acquire(const fs::path& path);
  // try_acquire for the name `name` (one component) in `folder`.
  static std::expected<std::optional<FileLock>, std::string> try_acquire_in(const Folder& folder, const fs::path& name);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// What the temporary names of NewFile start with; 16 lowercase hex digits follow.
inline constexpr std::string_view kTemporaryPrefix = ".valdren_tmp_";

// Whether `name` (one component) is such a temporary name, and no other name that merely starts alike.
inline bool is_temporary_name(const fs::path& name) {
  const std::string text = path_to_utf8(name);
  if (!text.starts_with(kTemporaryPrefix)) return false;
  std::string_view rest = std::string_view(text).substr(kTemporaryPrefix.size());
  return rest.size() == 16 && rest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file written under a temporary name beside its final one; `commit` puts it in place whole. Until then
// the final name keeps what it had, and a file never committed is removed again.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  std::expected<void, std::string> write_all(std::string_view bytes);
  // As allow_execution, for the file being written.
  void allow_execution(unsigned unix_permissions);
  // Asks the system to start writing the content written so far to the disk, without waiting for it.
  // Many files written, each started so, and then committed together cost one wait for the disk rather
  // than one per file; commit alone stays what makes a file durable. Where the system takes no such
  // request (Windows, whose cache writes behind by itself), nothing happens.
  void start_flush();
  // Flushes the content to the disk, then renames the file over its final name. A link at that name is
  // replaced, never followed; a folder there makes the commit fail.
  std::expected<void, std::string> commit();

 private:
  friend class Folder;
  struct State;
  explicit NewFile(std::unique_ptr<State> state);
  void discard();
  std::unique_ptr<State> state_;
};

// What the system takes for one file or folder: the same device and number is the same one, whatever
// name reaches it.
struct FileIdentity {
  std::uint64_t device = 0, number = 0;

  bool operator==(const FileIdentity&) const = default;
};

// A folder held open, so that the names below it are resolved in this very folder even if its path is
// changed meanwhile, and no link below it is ever followed.
class Folder {
 public:
  // The folder at `path`; links on the way to it are followed (the path is the caller's choice).
  static std::expected<Folder, std::string> open(const fs::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder `name` (one component) inside this one, created first when `create` and missing. A link or
  // a file at that name is an error.
  std::expected<Folder, std::string> child(const fs::path& name, bool create) const;
  // child() for each component of the relative path `relative` in turn; an empty path gives this folder.
  std::expected<Folder, std::string> descend(const fs::path& relative, bool create) const;
  // Starts the file `name` (one component) under a temporary name in this folder.
  std::expected<NewFile, std::string> create_file(const fs::path& name) const;
  // Deletes the file or link `name` (one component) in this folder; a folder there stays, as an error.
  std::expected<void, std::string> remove_file(const fs::path& name) const;
  // The names of the regular files and of the folders in this folder. Links, pipes and the like are left
  // out, never followed.
  struct Listing {
    std::vector<fs::path> files, folders;
    std::vector<fs::path> links, others;  // symbolic links; pipes, devices, sockets (Linux only)
  };
  std::expected<Listing, std::string> list() const;
  // Which folder this is.
  std::expected<FileIdentity, std::string> identity() const;
  // What stands at `name` (one component) in this folder, the name itself, never what a link names.
  struct EntryStatus {
    enum class Kind { missing, file, folder, link, other } kind = Kind::missing;
    std::uint64_t size = 0, links = 0;  // a file's size and its number of names
    fs::file_time_type modified;
  };
  std::expected<EntryStatus, std::string> status(const fs::path& name) const;
  // Removes the empty folder `name` (one component); a folder with anything in it stays, as an error.
  std::expected<void, std::string> remove_folder(const fs::path& name) const;
  // Removes `name` (one component) and everything below it, as remove_tree does: a link goes as itself,
  // and nothing at the name is fine.
  std::expected<void, std::string> remove_tree(const fs::path& name) const;
  // Makes the names created or renamed in this folder durable.
  std::expected<void, std::string> sync() const;
  // Makes every change of names in this folder durable, deletions included: what the caller answers
  // after it must survive a power cut. On Windows, where renames are written through and sync has
  // nothing to do, a deletion still waits in the cache until this.
  std::expected<void, std::string> flush() const;
  const fs::path& path() const { return path_; }

 private:
  friend class File;
  friend class FileLock;
  struct Pins;
  Folder(fs::path path, std::intptr_t handle, std::shared_ptr<Pins> pins);
  std::expected<Folder, std::string> duplicate() const;
  fs::path path_;
  std::intptr_t handle_ = -1;
  std::shared_ptr<Pins> pins_;  // what keeps the folders above this one in place, where the system needs it
};

// A file opened for streaming, closed when it goes out of scope. Failures carry the OS error text.
class File {
 public:
  // Opens an existing file for reading, hinting that it will be read once from start to end.
  static std::expected<File, std::string> open_read(const fs::path& path);
  // Opens `path` for reading only when it is a regular file itself, never waiting on what it names: a link
  // (of any kind), a pipe, a device or a socket is refused with `not_regular` set. A folder is an error
  // with the system's text, as reading one is.
  struct OpenFailure {
    std::string text;
    bool not_regular = false;
  };
  static std::expected<File, OpenFailure> open_regular(const fs::path& path);
  // open_regular for the name `name` (one component) in `folder`, resolved there and never through a
  // link.
  static std::expected<File, OpenFailure> open_regular_in(const Folder& folder, const fs::path& name);
  // Where a name in a folder is resolved: in the folder's own descriptor here; on Windows as the path
  // below the folder, which the folder's pins keep from being renamed or replaced, with any link or
  // junction at the name itself refused.
  // open_regular_in for streaming a file of the launcher's own (the package, a marker).
  static std::expected<File, std::string> open_read_in(const Folder& folder, const fs::path& name);
  // open_read_in that also keeps the file as it is while it stays open, on Windows: nobody may write,
  // rename or delete it meanwhile (no write or delete sharing), so what was read is what a program
  // started from it runs. Here nothing keeps others out; the folder's rights do.
  static std::expected<File, std::string> open_held_in(const Folder& folder, const fs::path& name);
  // create, open_append and create_sparse for the name `name` (one component) in `folder`.
  static std::expected<File, std::string> create_in(const Folder& folder, const fs::path& name);
  static std::expected<File, std::string> open_append_in(const Folder& folder, const fs::path& name);
  static std::expected<File, std::string> create_sparse_in(const Folder& folder, const fs::path& name,
                                                           std::uint64_t size);
  // The file's length now.
  std::expected<std::uint64_t, std::string> size() const;
  // Reads up to `size` bytes at `offset`, fewer only at the end; where read goes on is then unspecified.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
  // What the open file is (on Windows its identity and size alone).
  struct Status {
    FileIdentity identity;
    std::uint64_t size = 0;
    bool executable = false;  // any of the execute bits
    fs::file_time_type modified;
  };
  std::expected<Status, std::string> status() const;
  // Creates `path` for writing, or truncates the file already there. A symbolic link or junction at the
  // name is refused, never written through; a file there that has other names (hard links) is replaced
  // by a new file, so what the other names hold is never truncated.
  static std::expected<File, std::string> create(const fs::path& path);
  // Opens an existing regular file for writing after its last byte (a download that goes on). A link of
  // any kind at the name, symbolic, a junction or a file with other hard links, is refused.
  static std::expected<File, std::string> open_append(const fs::path& path);
  // As create, with a length of `size` bytes that read as zeros until written, asking the file system
  // not to store those zeros where it can; for write_at.
  static std::expected<File, std::string> create_sparse(const fs::path& path, std::uint64_t size);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Fills `buffer` as far as the file allows; 0 at the end. Reading a folder fails here.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Writes all of `bytes` starting at `offset`; where the next plain write goes is then unspecified.
  std::expected<void, std::string> write_at(std::uint64_t offset, std::string_view bytes);
  // Closes now, reporting what the close itself says (a late write failure, for example).
  std::expected<void, std::string> close();

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace valdren::platform
