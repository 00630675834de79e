#pragma once
// The HTTP exchange under the remote-control client: one POST of a JSON body
// with basic authentication, answered by a status and a body. The client only
// ever talks to rclone on 127.0.0.1; tests may put their own transport here.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren::sidecar {

struct HttpReply {
  int status = 0;                         // the reply's status code; a reply always has one
  std::string body;                       // the bytes read, possibly short when `body_error` is set
  std::optional<std::string> body_error;  // reading the body failed after the head arrived
};

struct HttpRequest {
  std::string url;
  std::string user;
  std::string password;
  std::string json_body;
  // In place of the transport's total time-out, for a call whose reply may
  // take long to come (rclone answers a listing only when it has listed the
  // whole tree).
  std::optional<std::chrono::milliseconds> total_timeout{};
};

// Receives a reply's body piece by piece, in order, each with the reply's
// status; returning false abandons the exchange (the reply then carries a
// `body_error`).
using BodySink = std::function<bool(int status, std::string_view piece)>;

// Thread-safe: any number of threads post at once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Blocks until the whole reply has been read, the exchange failed or the
  // transport's total time-out ran out. Fails with the transport's own message
  // when no reply head arrived (no connection, connection dropped, time-out).
  virtual Result<HttpReply, std::string> post_json(const HttpRequest& request) = 0;

  // As `post_json`, but the body goes to `sink` as it arrives instead of into
  // the reply (whose `body` stays empty), so that a large reply is never held
  // whole. The sink runs on the calling thread. This default reads the whole
  // reply first and hands it over in one piece.
  virtual Result<HttpReply, std::string> post_json_streamed(const HttpRequest& request, const BodySink& sink) {
    auto reply = post_json(request);
    if (!reply) return reply;
    HttpReply head{reply->status, {}, std::move(reply->body_error)};
    if (!reply->body.empty() && !sink(reply->status, reply->body) && !head.body_error) {
      head.body_error = "the reader stopped the reply";
    }
    return head;
  }
};

struct CurlTransportSettings {
  std::chrono::milliseconds total_timeout{30'000};  // connect, send, head and body together
  std::chrono::seconds idle_timeout{90};            // a pooled connection idle this long is closed
  std::size_t max_idle_connections = 16;
};

// The libcurl transport: keeps up to `max_idle_connections` kept-alive
// connections for reuse, no TCP keep-alive probes, no proxy (even when the
// environment names one) and plain HTTP only. Ends the process with a message
// when libcurl cannot be initialised, as nothing can reach rclone without it.
std::shared_ptr<HttpTransport> make_curl_transport(const CurlTransportSettings& settings = {});

}  // namespace tolvaren::sidecar
