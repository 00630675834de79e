#pragma once
// What every remote-control client of one application shares: the HTTP
// transport with its pooled connections, and the counter that numbers the
// requests in the log, so that "#n" runs through the whole application
// whichever client sends. The application context holds one channel; a test
// makes its own and so numbers its requests from #1.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "platform_base/process.h"
#include "sidecar/http_transport.h"

namespace tolvaren::sidecar {

// Thread-safe.
class RequestCounter {
 public:
  // The number of the next request: 1 for the first.
  std::uint64_t next() { return count_.fetch_add(1) + 1; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// An rclone of the application's own that runs beside the server with the
// server's configuration (program, config file and its password, the Go
// runtime's limits); the caller appends the command and its arguments. Fails
// when no such command can be made now (the password not set yet).
using RcloneCommandSource = std::function<Result<platform::ProcessCommand, std::string>()>;

// Where the server listens on 127.0.0.1 and the basic-auth credentials it takes.
struct RcEndpoint {
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
  bool operator==(const RcEndpoint&) const = default;
};

// The server's current endpoint, which its manager replaces as a whole when it
// moves the server to a new port with new credentials; a client that follows
// it sends each request to the endpoint of that moment. Thread-safe.
class RcAddress {
 public:
  explicit RcAddress(RcEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  RcEndpoint get() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
  }
  void set(RcEndpoint endpoint) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
  }

 private:
  mutable std::mutex mutex_;
  RcEndpoint endpoint_;  // guarded by mutex_
};

struct RcChannel {
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<RequestCounter> requests;
  // Null: the clients never start an rclone of their own.
  RcloneCommandSource rclone_command = nullptr;
  // The server that the channel's clients follow (`RcClient(RcChannel)`);
  // null for a channel whose clients each name their own endpoint.
  std::shared_ptr<RcAddress> address = nullptr;
};

// A channel with a counter of its own over `transport`, or over a new libcurl
// transport when none is given (which ends the process with a message when
// libcurl cannot be initialised).
RcChannel make_rc_channel(std::shared_ptr<HttpTransport> transport = nullptr,
                          RcloneCommandSource rclone_command = nullptr);

}  // namespace tolvaren::sidecar
