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
// One request per connection, served on a thread of its own.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/bridge.h"
#include "platform/unique_fd.h"

namespace tolvaren::testing {

class BridgeHttpServer {
 public:
  // Everything given must outlive the server. Throws std::runtime_error when
  // no loopback port can be bound.
  explicit BridgeHttpServer(const lib::Bridge& bridge);
  ~BridgeHttpServer();
  BridgeHttpServer(const BridgeHttpServer&) = delete;
  BridgeHttpServer& operator=(const BridgeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;

 private:
  void serve();
  void answer(int connection);

  lib::Bridge bridge_;
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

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
