#include "test_support/rclone_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/uuid.h"

extern char** environ;

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kStopGrace = 5s;

std::runtime_error error(const std::string& what) { return std::runtime_error("RcloneServer: " + what); }

// The environment of a child: ours without RCLONE_* (a developer's own rclone
// settings must not leak into a test) plus `extra`.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment child_environment(const Environment& extra) {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "RCLONE_", 7) == 0) continue;
    const std::string_view entry = *e;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts a server child with standard output and error appended to
// `log_path`; it is stopped with SIGTERM and given a grace period first.
void start_child(std::optional<ChildProcess>& child, const std::vector<std::string>& argv, Environment env,
                 const std::filesystem::path& log_path) {
  try {
    child.emplace(platform::ProcessCommand{.program = argv.at(0),
                                           .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                           .env = std::move(env),
                                           .inherit_environment = false,
                                           .stdout_mode = platform::Stdio::File,
                                           .stderr_mode = platform::Stdio::File,
                                           .output_file = log_path},
                  kStopGrace);
  } catch (const std::runtime_error& e) {
    throw error(e.what());
  }
}

// Waits until `log_path` holds `marker` followed by a port number, which rclone
// writes once its listener is bound. Throws when the child exits or time runs out.
// A child found to have exited is reaped and let go.
std::uint16_t wait_for_port(std::optional<ChildProcess>& child, const std::filesystem::path& log_path,
                            const std::string& marker, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const std::string text = read_file(log_path);
    if (auto pos = text.find(marker); pos != std::string::npos) {
      pos += marker.size();
      std::size_t end = pos;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end > pos) return static_cast<std::uint16_t>(std::stoul(text.substr(pos, end - pos)));
    }
    if (!child->running()) {
      child.reset();
      throw error(what + " exited before listening:\n" + text);
    }
    if (std::chrono::steady_clock::now() >= deadline) throw error(what + " did not start listening in time:\n" + text);
    std::this_thread::sleep_for(3ms);
  }
}

// A fresh ed25519 host key for the sftp server, as PKCS#8 PEM. Made here rather
// than by rclone, which would generate slow RSA keys for every test.
void write_host_key(const std::filesystem::path& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw error("cannot generate an sftp host key");
  BIO* bio = BIO_new(BIO_s_mem());
  const bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::string pem;
  if (ok) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(len));
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  if (!ok) throw error("cannot write the sftp host key");
  write_file(path, pem);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string obscure(const std::string& secret) {
  const CommandResult r = run_rclone({"obscure", "-"}, secret);
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r.exit_code != 0 || out.empty()) throw error("rclone obscure failed");
  return out;
}

}  // namespace

const std::string& test_rclone_program() {
  static const std::string program = [] {
    const char* override_path = std::getenv("TOLVAREN_TEST_RCLONE");
    return override_path && *override_path ? std::string(override_path)
                                           : platform::find_program("rclone").value_or("/usr/bin/rclone");
  }();
  return program;
}

CommandResult run_rclone(const std::vector<std::string>& args, const std::string& input) {
  platform::ProcessCommand command{.program = test_rclone_program(),
                                   .args = args,
                                   .env = child_environment({}),
                                   .inherit_environment = false,
                                   .stdin_mode = platform::Stdio::Pipe,
                                   .stdout_mode = platform::Stdio::Pipe};
  auto child = platform::Process::spawn(command);
  if (!child) throw error(fmt::format("cannot run rclone: {}", child.error()));
  // Inputs are small (a password, a line or two): written whole before reading.
  // A command that reads nothing closes its input; that is not an error here.
  (void)child->write_stdin(input);
  auto out = child->wait_with_output();
  if (!out) throw error(fmt::format("cannot run rclone: {}", out.error()));
  return CommandResult{out->status.code().value_or(-1), std::move(out->out)};
}

std::unique_ptr<RcloneServer> RcloneServer::start(RcloneServerOptions options) {
  std::unique_ptr<RcloneServer> server(new RcloneServer());
  RcloneServer& s = *server;
  s.user_ = "rc-" + new_uuid_v4();
  s.password_ = new_uuid_v4();
  std::filesystem::create_directories(s.alias_root());

  std::string config = "[local]\ntype = local\n\n[alias]\ntype = alias\nremote = " + s.alias_root().string() + "\n";
  if (options.with_sftp) {
    std::filesystem::create_directories(s.sftp_root());
    const auto host_key = s.dir_ / "sftp-host-key.pem";
    const auto no_keys = s.dir_ / "sftp-authorized-keys";
    const auto sftp_log = s.dir_ / "sftp.log";
    write_host_key(host_key);
    write_file(no_keys, "");
    write_file(s.dir_ / "sftp.conf", "");
    const std::string sftp_user = "sftp-user";
    const std::string sftp_pass = new_uuid_v4();
    // No directory cache: tests change the folder behind the server's back.
    const std::vector<std::string> argv{test_rclone_program(),
                                        "serve",
                                        "sftp",
                                        s.sftp_root().string(),
                                        "--addr",
                                        "127.0.0.1:0",
                                        "--key",
                                        host_key.string(),
                                        "--authorized-keys",
                                        no_keys.string(),
                                        "--config",
                                        (s.dir_ / "sftp.conf").string(),
                                        "--dir-cache-time",
                                        "0s",
                                        "--cache-dir",
                                        (s.dir_ / "sftp-cache").string()};
    start_child(s.sftp_, argv, child_environment({{"RCLONE_USER", sftp_user}, {"RCLONE_PASS", sftp_pass}}), sftp_log);
    const std::uint16_t sftp_port = s.sftp_port_ =
        wait_for_port(s.sftp_, sftp_log, "SFTP server listening on 127.0.0.1:", "rclone serve sftp");
    s.sftp_login_ = {sftp_port, sftp_user, sftp_pass};
    // The sftp backend would otherwise probe the shell on first use; naming it
    // saves a round trip and keeps the hash commands fixed.
    config += fmt::format(
        "\n[sftp]\ntype = sftp\nhost = 127.0.0.1\nport = {}\nuser = {}\npass = {}\nshell_type = unix\n"
        "md5sum_command = md5sum\nsha1sum_command = sha1sum\n",
        sftp_port, sftp_user, obscure(sftp_pass));
  }
  if (!options.extra_config.empty()) config += "\n" + options.extra_config + "\n";
  write_file(s.config_file(), config);

  std::vector<std::string> argv{test_rclone_program(),
                                "rcd",
                                "--rc-addr",
                                "127.0.0.1:0",
                                "--config",
                                s.config_file().string(),
                                "--cache-dir",
                                (s.dir_ / "cache").string(),
                                "--ask-password=false"};
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  // Credentials go through the environment, not the command line that every
  // local user can read.
  auto env = options.extra_env;
  env.emplace_back("RCLONE_RC_USER", s.user_);
  env.emplace_back("RCLONE_RC_PASS", s.password_);
  // The rclone commands the server runs inherit its environment, not its
  // flags, as the application's child passes them on.
  env.emplace_back("RCLONE_CONFIG", s.config_file().string());
  env.emplace_back("RCLONE_CACHE_DIR", (s.dir_ / "cache").string());
  s.rcd_argv_ = std::move(argv);
  s.rcd_env_ = child_environment(env);
  start_child(s.rcd_, s.rcd_argv_, s.rcd_env_, s.dir_ / "rcd.log");
  s.port_ = wait_for_port(s.rcd_, s.dir_ / "rcd.log", "Serving remote control on http://127.0.0.1:", "rclone rcd");
  return server;
}

void RcloneServer::restart_rcd() {
  rcd_.reset();
  // The old log names the old port; the new server's line is looked for afresh.
  std::filesystem::rename(dir_ / "rcd.log", dir_ / "rcd.log.1");
  start_child(rcd_, rcd_argv_, rcd_env_, dir_ / "rcd.log");
  port_ = wait_for_port(rcd_, dir_ / "rcd.log", "Serving remote control on http://127.0.0.1:", "rclone rcd");
}

RcloneServer::~RcloneServer() { stop(); }

void RcloneServer::stop() {
  rcd_.reset();
  sftp_.reset();
}

void RcloneServer::stop_sftp() {
  if (!sftp_) return;
  sftp_.reset();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw error("socket failed");
  sftp_port_hold_.reset(fd);
  // The old server's connections may linger in TIME_WAIT on the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(sftp_port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw error(fmt::format("cannot hold the stopped sftp server's port {}: {}", sftp_port_, std::strerror(errno)));
  }
}

platform::ProcessCommand RcloneServer::rclone_command(int go_threads) const {
  platform::ProcessCommand command{.program = test_rclone_program(), .args = {"--ask-password=false"}};
  for (const auto& [name, value] : rcd_env_) {
    if (name != "RCLONE_RC_USER" && name != "RCLONE_RC_PASS") command.env.emplace_back(name, value);
  }
  command.env.emplace_back("GOMAXPROCS", std::to_string(go_threads));
  command.inherit_environment = false;
  return command;
}

std::string RcloneServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string RcloneServer::log_text() const { return read_file(dir_ / "rcd.log"); }

namespace {

// The first port the kernel hands out for port-0 binds and outgoing
// connections ("low high" in ip_local_port_range).
std::uint16_t first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(range >> low) || low <= 1024 || low > 65535) low = 32768;
  return static_cast<std::uint16_t>(low);
}

}  // namespace

bool can_listen_on(std::uint16_t port, PortReuse reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw error("socket failed");
  if (reuse == PortReuse::AsServersBindIt) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// Chosen at random below the ephemeral range: a port the kernel picks for
// port 0 (every test rclone that picks its own, every client connection of
// the parallel tests) then never lands on one handed out here but not yet
// bound. A port-0 pick had let another test's rclone take the port first.
std::uint16_t free_loopback_port() {
  const std::uint16_t high = first_ephemeral_port();
  const std::uint16_t low = high > 12000 ? static_cast<std::uint16_t>(high - 12000) : 1025;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> pick(low, high - 1u);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (can_listen_on(port)) return port;
  }
  throw error("cannot find a free loopback port below the ephemeral range");
}

}  // namespace tolvaren::testing
