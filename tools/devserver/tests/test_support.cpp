/*
 * Helpers that give tests scratch folders, child processes and a view into ZIP archives. Both
 * run_command and DevServerProcess start their child through spawn and read its output from a pipe
 * under a deadline. run_command collects everything until the pipe ends and then reaps the child,
 * while DevServerProcess reads just the first line, takes the port from it and leaves the server
 * running until its destructor.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devserver::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "devserver-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  // The stream is closed on return, so a program started next sees the complete data.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

namespace {

// fork + exec with the child's stdout (and optionally stderr) on a pipe; the child dies with us.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& working_dir, bool merge_stderr,
            int& read_fd) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started later. The copies dup2 makes
  // on 1 and 2 do not carry the flag, so the child's output survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal only covers a parent that dies after the prctl call. If it died before, the
    // child already has another parent and must leave by itself.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fds[1], 1);
    if (merge_stderr) dup2(fds[1], 2);
    // Done before execv, so a relative program path is looked up in the new folder.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and unwritten buffers that the
    // fork copied from the test program.
    _exit(127);
  }
  // While our copy of the write end is open, read would never report the end of the output.
  close(fds[1]);
  read_fd = fds[0];
  return pid;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& working_dir) {
  int fd = -1;
  pid_t pid = spawn(argv, working_dir, true, fd);
  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Worked out anew each round, so steady output cannot stretch the 30 seconds.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      result.output += "\n[still running after 30 s; killed]";
      break;
    }
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, such as our SIGKILL, keeps the -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

DevServerProcess::DevServerProcess(std::vector<std::string> extra_args) {
  std::vector<std::string> argv = {DEVSERVER_EXE, "--port", "0", "--quiet"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // stderr stays off the pipe, so a message there cannot get in front of the line with the port.
  pid_ = spawn(argv, {}, false, stdout_fd_);

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(stdout_fd_, &c, 1) != 1) break;
    line += c;
  }
  const std::string prefix = "listening on http://127.0.0.1:";
  // The line end is required as well: a line cut off inside the number would otherwise give a
  // wrong port.
  if (!line.starts_with(prefix) || !line.ends_with("\n"))
    throw std::runtime_error("devserver did not start; first line: \"" + line + "\"");
  port_ = std::stoi(line.substr(prefix.size()));
}

DevServerProcess::~DevServerProcess() {
  // kill with -1 would signal every process we may reach, so an unset pid must not get there.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

httplib::Client DevServerProcess::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(10));
  return client;
}

void DevServerProcess::control(const std::string& query) const {
  auto res = client().Get("/__control?" + query);
  // ASSERT leaves only this function; the calling test goes on after the failure. The query is
  // sent as given, so callers encode it themselves.
  ASSERT_TRUE(res) << "control request failed: " << query;
  ASSERT_EQ(res->status, 200) << query << ": " << res->body;
}

std::vector<ZipEntry> read_zip(const std::string& bytes) {
  std::vector<ZipEntry> entries;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip neither copies nor frees the bytes. They stay valid because the archive is
  // discarded before this function returns.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!archive) {
    // A successful open hands the source to the archive; after a failed one it is still ours to
    // free.
    if (source) zip_source_free(source);
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
    return entries;
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    ZipEntry entry;
    entry.name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    zip_file_get_external_attributes(archive, index, 0, &entry.opsys, &entry.attributes);
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    entry.content.resize(stat.size);
    if (stat.size > 0) {
      zip_file_t* file = zip_fopen_index(archive, index, 0);
      zip_int64_t read = file ? zip_fread(file, entry.content.data(), stat.size) : -1;
      if (file) zip_fclose(file);
      EXPECT_EQ(read, static_cast<zip_int64_t>(stat.size)) << entry.name;
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

std::string path_of(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace devserver::test
