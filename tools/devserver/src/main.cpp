// valdren-devserver: a local stand-in for the community's servers (see --help).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "minisign.h"
#include "options.h"
#include "server.h"

namespace {

using namespace devserver;
namespace fs = std::filesystem;

// 2 answers a refused command line: a parse_options error, or --print-pubkey without a place for
// the key. Later failures, even an unreadable --game-program file, end with 1.
constexpr int exit_usage = 2;
constexpr int exit_failure = 1;

int fail(const std::string& message, int code = exit_failure) {
  std::cerr << "valdren-devserver: " << message << "\n";
  return code;
}

std::expected<fs::path, std::string> prepare_data_dir(const fs::path& wanted) {
  std::error_code ec;
  if (wanted.empty()) {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and that
    // same string then holds the folder's real name.
    std::string pattern = (fs::temp_directory_path(ec) / "valdren-devserver-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      return std::unexpected("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    return fs::path(pattern);
  }
  fs::create_directories(wanted, ec);
  if (ec || !fs::is_directory(wanted))
    return std::unexpected("cannot use " + wanted.string() + " as the data folder" +
                           (ec ? ": " + ec.message() : ""));
  return fs::absolute(wanted);
}

// Loads the signing key, or makes one and stores it readable by its owner only. The key's
// content never reaches the output, only its path.
std::expected<SigningKey, std::string> load_or_make_key(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto key = parse_secret_key_file(text.str());
    if (!key) return std::unexpected(path.string() + ": " + key.error());
    struct stat info {};
    // 077 selects the permission bits of group and others: 0644 & 077 is 044 and warns, 0600 & 077
    // is 0 and stays quiet. The key is used either way.
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
      std::cerr << "valdren-devserver: warning: " << path.string()
                << " can be read by other users; chmod 600 it\n";
    return key;
  }
  // Only a missing file leads on to making a key. A file that exists but cannot be opened ends the
  // start, so an existing key is not replaced by a new one.
  if (errno != ENOENT) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));

  SigningKey key = generate_signing_key();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // O_EXCL makes open fail if the file has appeared since the attempt to read it, and the 0600
  // mode applies from creation on, so no later chmod is needed to close the secret to others.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  std::string text = secret_key_file_text(key);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Kept now because close and unlink may overwrite errno before the message is built.
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    // A partly written file would be found by the next start and refused by parse_secret_key_file,
    // so it is removed.
    unlink(path.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(saved));
  }
  return key;
}

// Goes through the start in order: options, data folder, signing key, input files, server, socket.
// Failures up to the bind return through fail; once the waiter thread exists, it must be joined or
// the process ended.
int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) return fail(options.error(), exit_usage);
  if (options->help) {
    std::cout << usage_text();
    return 0;
  }

  if (options->print_pubkey && options->data_dir.empty() && options->update_key.empty())
    return fail(
        "--print-pubkey needs the --data-dir or --update-key the server will use; "
        "a key made just for printing would sign nothing",
        exit_usage);

  auto data_dir = prepare_data_dir(options->data_dir);
  if (!data_dir) return fail(data_dir.error());
  fs::path key_path =
      options->update_key.empty() ? *data_dir / "update.key" : fs::absolute(options->update_key);
  auto key = load_or_make_key(key_path);
  if (!key) return fail(key.error());
  std::string public_file = public_key_file_text(*key);
  // The key is loaded or made before this exit, so a server started later with the same folder or
  // key file signs with the key printed here.
  if (options->print_pubkey) {
    std::cout << base64_encode(public_file) << std::endl;
    return 0;
  }
  {
    std::ofstream pub(*data_dir / "update.pub", std::ios::binary | std::ios::trunc);
    pub << public_file;
  }

  fs::path record =
      options->game_record.empty() ? *data_dir / "game-start.jsonl" : fs::absolute(options->game_record);
  if (!fs::is_directory(record.parent_path()))
    return fail("--game-record: the folder " + record.parent_path().string() + " does not exist");

  std::string game_program;
  if (!options->game_program.empty()) {
    std::ifstream in(options->game_program, std::ios::binary);
    if (!in) return fail("--game-program: " + options->game_program.string() + " cannot be read");
    game_program.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string update_installer;
  if (!options->update_installer.empty()) {
    std::ifstream in(options->update_installer, std::ios::binary);
    if (!in) return fail("--update-installer: " + options->update_installer.string() + " cannot be read");
    update_installer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  ServerConfig config;
  config.host = options->host;
  config.port = options->port;
  config.data_dir = *data_dir;
  config.game_record = record;
  config.game_program = std::move(game_program);
  config.update_installer = std::move(update_installer);
  config.base_url = options->base_url;
  config.quiet = options->quiet;
  config.switches = options->switches;
  config.update_key = *key;
  auto server = DevServer::create(std::move(config));
  if (!server) return fail(server.error());

  // Signals are taken by one thread with sigwait; block them before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With the default action, writing to a connection the client has closed would end the process;
  // ignored, the write just fails.
  signal(SIGPIPE, SIG_IGN);

  // Binding comes before the message so that the printed port is the real one, also when port 0
  // was asked for.
  auto port = (*server)->bind();
  if (!port) return fail(port.error());
  std::string host = options->host.find(':') != std::string::npos ? "[" + options->host + "]" : options->host;
  std::cout << "listening on http://" << host << ":" << *port << std::endl;
  std::cerr << "data folder: " << data_dir->string() << "\n"
            << "client version " << (*server)->client_version() << "\n"
            << "update public key: " << base64_encode(public_file) << "\n";

  std::thread signal_waiter([&stop_signals, &server] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    (*server)->stop();
  });
  bool clean = (*server)->run();
  if (!clean) {
    // The waiter still sits in sigwait; nothing is left to clean up, so leave at once.
    std::cerr << "valdren-devserver: the server stopped unexpectedly\n";
    // _Exit skips destructors: returning would destroy a joinable std::thread, which calls
    // std::terminate.
    std::_Exit(exit_failure);
  }
  signal_waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catches what is thrown rather than returned, such as the runtime_error of generate_signing_key
  // or a filesystem error, and turns it into exit code 1.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
