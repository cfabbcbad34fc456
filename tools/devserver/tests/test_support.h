#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace devserver::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};
// Runs a program (no shell) with stdin from /dev/null; one still running after 30 s is killed.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::filesystem::path& working_dir = {});

// valdren-devserver running as a child process on a free loopback port, stopped on destruction.
class DevServerProcess {
 public:
  explicit DevServerProcess(std::vector<std::string> extra_args);
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const;
  // Sends "/__control?query" and expects 200.
  void control(const std::string& query) const;

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;  // external attributes
};
// Reads every entry of a ZIP archive held in memory; fails the test on a broken archive.
std::vector<ZipEntry> read_zip(const std::string& bytes);

// Path of an address: "http://127.0.0.1:1/x/y" -> "/x/y".
std::string path_of(const std::string& url);

}  // namespace devserver::test
