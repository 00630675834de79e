/*
 * Lets one process per app data folder own a file lock and a Unix socket, and lets a later one
 * pass its arguments over that socket. The lock alone decides the role: its holder replaces the
 * socket and listens, while a process that finds it taken connects, sends one JSON line and waits
 * for "ok". The holder's thread polls the socket together with a stop pipe, so that the destructor
 * can end a wait that has no time limit. Connections made before `listen` is called wait in the
 * kernel's queue.
 */
#include "platform/single_instance.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/json.h"
#include "platform_base/file_lock.h"
#include "platform_base/file_system.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

namespace {

using namespace std::chrono_literals;

// Bounds both the connect retries of a later start and each send or receive on either side.
constexpr auto kAnswerTime = 2s;
constexpr std::size_t kMaxHandOver = 256 * 1024;

std::string system_error_text() { return std::strerror(errno); }

// FNV-1a: stable across builds, so two versions of the program find each other.
std::string folder_key(const std::filesystem::path& folder) {
  // The path's text is hashed as given, so both starts must spell the folder the same way to
  // arrive at the same key.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : folder.string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("instance-{:016x}", hash);
}

// The user's runtime folder when it is set, as the XDG rules say; else the
// app data folder, which is the user's own as well.
Result<std::filesystem::path, std::string> private_runtime_folder(const std::filesystem::path& app_data_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = app_data_folder;
  // An empty or relative value counts as unset; a relative one would mean a different folder for
  // each working folder.
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
    folder = std::filesystem::path(runtime) / "com.tolvaren.client";
  }
  if (auto claimed = claim_private_folder(folder); !claimed) return fail(claimed.error());
  return folder;
}

Result<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // `>=` keeps room for the closing zero: with Linux's 108 bytes of `sun_path` the longest path
  // that fits has 107.
  if (text.size() >= sizeof address.sun_path) return fail(fmt::format("Socket path too long: {}", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The limit holds for each receive or send on its own. 1500 ms would become 1 s and 500000 µs,
// since the microsecond part must stay below one million.
void set_time_limit(int fd, std::chrono::milliseconds limit) {
  timeval time{.tv_sec = static_cast<time_t>(limit.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone an error return instead of a SIGPIPE, which would
    // end the process. A send may take only part of the text, hence the loop.
    const ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// One line, without its newline; none on a time-out, an early end or a line
// beyond `limit`.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char buffer[4096];
  while (line.size() <= limit) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    // A line can arrive in several pieces, so the whole text so far is searched. Bytes after the
    // newline are dropped: a connection carries one line each way.
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

// A missing `argv`, or a single element that is not a string, rejects the whole message; a missing
// or non-string `cwd` only leaves the working folder empty.
std::optional<SecondStart> parse_hand_over(const std::string& line) {
  const auto parsed = parse_json_strict(line);
  if (!parsed) return std::nullopt;
  const Json& message = *parsed;
  if (!message.is_object() || !message.contains("argv") || !message["argv"].is_array()) return std::nullopt;
  SecondStart start;
  for (const auto& argument : message["argv"]) {
    if (!argument.is_string()) return std::nullopt;
    start.arguments.push_back(argument.get<std::string>());
  }
  if (message.contains("cwd") && message["cwd"].is_string()) start.working_folder = message["cwd"].get<std::string>();
  return start;
}

// The kernel supplies the peer's credentials, not the peer itself; a failed query counts as
// another user.
bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

Result<void, std::string> hand_over(const std::filesystem::path& socket_path, const SecondStart& start) {
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  // The running instance may hold the lock and not listen yet.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(fmt::format("Failed to create a socket: {}", system_error_text()));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      set_time_limit(fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTime));
      const Json message{{"argv", start.arguments}, {"cwd", start.working_folder}};
      // JSON escapes newlines inside strings, so the one added here is the only raw one and
      // `read_line` cannot stop early.
      if (!send_all(fd.get(), message.dump() + "\n")) break;
      if (read_line(fd.get(), 16) == "ok") return {};
      // Once connected there is no second try, as sending again could deliver the same start
      // twice.
      break;
    }
    // Only a failed connect is retried, every 50 ms for two seconds, so about 40 times.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  return fail(fmt::format("The running instance did not answer on {}", socket_path.string()));
}

}  // namespace

// Held by pointer so that the serving thread can keep using it at a fixed address. Fields are
// destroyed in reverse order: the thread first and the lock last, so no other process can take
// over while this listener is still open.
struct SingleInstance::Impl {
  FileLock lock;
  UniqueFd listener;
  std::filesystem::path socket_path;
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::jthread thread;

  void serve(const Callback& callback) {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before accepting, so once destruction has begun a waiting connection is no longer
      // served.
      if (fds[1].revents != 0) return;
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      if (!peer_is_this_user(peer.get())) continue;
      set_time_limit(peer.get(), std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTime));
      const auto line = read_line(peer.get(), kMaxHandOver);
      if (!line) continue;
      auto start = parse_hand_over(*line);
      // A rejected peer gets no answer; closing its connection ends its wait at once.
      if (!start) continue;
      // Answered first: the later start may end while the window comes up.
      send_all(peer.get(), "ok\n");
      // Runs on this thread, so the next later start and the destructor both wait for it to
      // return. It must not destroy the SingleInstance, which would make the thread join itself.
      callback(std::move(*start));
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The byte wakes the poll, and the join lets a running callback finish. The socket path is removed
// while the lock is still held, so it cannot be a successor's socket. If `listen` was never called
// there is no thread to stop.
SingleInstance::~SingleInstance() {
  if (impl_->thread.joinable()) {
    const char byte = 0;
    (void)!::write(impl_->stop_write.get(), &byte, 1);
    impl_->thread.join();
  }
  ::unlink(impl_->socket_path.c_str());
}

// The raw pointer stays valid because the destructor joins the thread before the Impl goes. A
// second call would assign over a running jthread, which joins it first, and with no stop byte
// written that would block.
void SingleInstance::listen(Callback callback) {
  impl_->thread = std::jthread([impl = impl_.get(), callback = std::move(callback)] { impl->serve(callback); });
}

Result<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& app_data_folder,
                                                         const SecondStart& start) {
  auto folder = private_runtime_folder(app_data_folder);
  if (!folder) return fail(folder.error());
  const std::string key = folder_key(app_data_folder);
  const auto socket_path = *folder / (key + ".sock");
  auto lock = FileLock::try_lock(*folder / (key + ".lock"));
  if (!lock) return fail(fmt::format("Failed to lock {}: {}", (*folder / key).string(), lock.error().message()));
  // Two layers: a failure to lock was returned above, while an empty inner value means that
  // another process holds the lock.
  if (!*lock) {
    if (auto handed = hand_over(socket_path, start); !handed) return fail(handed.error());
    return InstanceClaim{HandedOver{}};
  }

  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  // Whoever held the lock before has gone; its socket is only a leftover.
  ::unlink(socket_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail(fmt::format("Failed to create a socket: {}", system_error_text()));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return fail(fmt::format("Failed to listen on {}: {}", socket_path.string(), system_error_text()));
  }
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(fmt::format("Failed to create a pipe: {}", system_error_text()));
  auto impl = std::make_unique<SingleInstance::Impl>(SingleInstance::Impl{
      .lock = std::move(**lock),
      .listener = std::move(listener),
      .socket_path = socket_path,
      .stop_read = UniqueFd(pipe_ends[0]),
      .stop_write = UniqueFd(pipe_ends[1]),
      .thread = {}});
  return InstanceClaim{std::make_unique<SingleInstance>(std::move(impl))};
}

}  // namespace tolvaren::platform
