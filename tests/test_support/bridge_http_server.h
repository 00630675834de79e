#pragma once
// The page's bridge over loopback HTTP, for tests only: it serves the
// embedded files with their security policy header and hands each POSTed
// page message to the same bridge function the window's web view uses, so
// display-free tests (and, later, a browser) drive the real command path.
// Never in the product: a loopback port that reaches the dispatcher would let
// any local process run commands.
//
//   GET  /<path>      the embedded file, as the window's URI scheme serves it
//   POST /__invoke    body {"cmd": name, "args": "<JSON text>"}; the page is
//                     this server's own when the Origin header is
//                     http://127.0.0.1:<port>, any other Origin (or none) is a
//                     foreign page. Answers 200 {"ok": value} or
//                     {"error": text}, or 403 when the bridge dropped it.
//
// One request per connection, each connection served on a thread of its own,
// so a command that takes long (a sync's plan, a test's delay) never holds up
// the page's other calls. A test may add its own routes and answer page
// messages itself through `BridgeHttpHooks`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/bridge.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::testing {

struct HttpRequest {
  std::string method;
  std::string path;                            // with its query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One accepted connection as a hook sees it. `stop` is requested when the
// server ends: a hook that waits (a delay, an event stream) must wake on it.
class HttpConnection {
 public:
  HttpConnection(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
  // A whole reply with Content-Length; the connection then closes.
  void reply(int status, const std::string& mime, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  // Raw bytes for a reply that streams; false once the peer has gone.
  bool write(const std::string& text) const;
  const std::stop_token& stop_token() const { return stop_; }

 private:
  int fd_;
  std::stop_token stop_;
};

struct BridgeHttpHooks {
  // Tried first for every request; true when it answered the connection
  // (it may keep it open as long as it writes). Runs on the connection's thread.
  std::function<bool(const HttpRequest&, const HttpConnection&)> route;
  // Sees each page message before the bridge; an answer given here is sent
  // instead of the bridge's. May block (on the connection's thread).
  std::function<std::optional<commands::CommandResult>(const lib::PageMessage&, const HttpConnection&)> before_invoke;
};

class BridgeHttpServer {
 public:
  // Everything given must outlive the server. Throws std::runtime_error when
  // no loopback port can be bound.
  explicit BridgeHttpServer(const lib::Bridge& bridge, BridgeHttpHooks hooks = {});
  // Stops accepting, asks every open connection's hook to stop, shuts the
  // connections down and waits for their threads.
  ~BridgeHttpServer();
  BridgeHttpServer(const BridgeHttpServer&) = delete;
  BridgeHttpServer& operator=(const BridgeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;

 private:
  // The thread is declared last, so it is joined before what it uses goes.
  struct Connection {
    platform::UniqueFd fd;
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void serve();
  void answer(int fd, const std::stop_token& stop);
  void answer_invoke(const HttpRequest& request, const HttpConnection& connection);

  lib::Bridge bridge_;
  BridgeHttpHooks hooks_;
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by connections_mutex_
  std::jthread thread_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A connection to 127.0.0.1:`port`; invalid when nothing accepts there.
platform::UniqueFd connect_loopback(std::uint16_t port);

// One request to 127.0.0.1:`port`; `headers` are sent as given. Throws
// std::runtime_error when the server cannot be reached.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// A recording stand-in for the display's operations: the dialog answers
// `dialog_answer`, and each request is kept.
class RecordingBuiltins final : public lib::BuiltinOperations {
 public:
  bool notification_permission_granted() override { return notifications_granted; }
  void show_file_dialog(const lib::FileDialogRequest& request, lib::PageReply reply) override {
    dialogs.push_back(request);
    reply(dialog_answer);
  }

  bool notifications_granted = false;
  OrderedJson dialog_answer = nullptr;
  std::vector<lib::FileDialogRequest> dialogs;
};

}  // namespace tolvaren::testing
