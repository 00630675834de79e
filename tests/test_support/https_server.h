#pragma once
// A real HTTPS server on 127.0.0.1 for the update service's tests: Python's
// http.server behind TLS with a throw-away certificate made for this server
// alone (its own CA bundle, so a client trusts it only when told to). The
// replies are scripted per path and may stall before or after the head; the
// server records every request it got.
//
// Typical use:
//   HttpsServer server;
//   server.serve("/api/x", {{.status = 503}, {.status = 200, .body = "{}"}});
//   client settings: origin() + "/api/x", ca_bundle()
//   EXPECT_EQ(server.requests().size(), 2u);
//
// Not thread-safe; the server itself answers any number of clients at once.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace tolvaren::testing {

class HttpsServer {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    int repeat = 1;  // the body sent this many times
    std::map<std::string, std::string> headers{};
    double stall_before_head = 0;  // seconds
    double stall_after_head = 0;   // seconds, after half of the body
    bool hang_up = false;          // close the connection without a reply
  };

  struct Request {
    std::string path;
    std::string query;  // raw, as sent
    std::string user_agent;
  };

  // Makes the certificate and starts the server; throws std::runtime_error
  // when openssl or python3 fails.
  HttpsServer();

  // "https://127.0.0.1:<port>".
  std::string origin() const;
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }

  // The replies of `path` from now on, in order, the last one repeated; the
  // count of every path starts again. Other paths answer 404.
  void serve(const std::string& path, std::vector<Reply> replies);
  // Every request so far, in arrival order.
  std::vector<Request> requests() const;

 private:
  void write_script();

  TempDir dir_{"tolvaren-https"};
  std::filesystem::path ca_bundle_;
  int port_ = 0;
  int generation_ = 0;
  std::map<std::string, std::vector<Reply>> routes_;
  std::optional<ChildProcess> child_;
};

// A port on 127.0.0.1 where nothing listens, so a connection is refused.
int refused_port();

}  // namespace tolvaren::testing
