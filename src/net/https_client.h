#pragma once
// A small HTTPS client for services on the internet: GET requests with a
// User-Agent, a form-encoded query and one time limit that covers the whole
// exchange, the body included. The body is never held by the client: it is
// handed, chunk by chunk, to a sink that the caller picks once the final
// response head is known, and it is cut off at a size limit.
//
// Only `https:` is spoken, for the first address and for every redirect, so
// neither a link nor a redirect can move a request onto plain HTTP. The
// system's certificate store is used unless a CA bundle is named (tests).
//
// Typical use:
//   auto client = HttpsClient::build({.user_agent = "Tolvaren/5.7.0", .time_limit = 10s});
//   std::string body;
//   auto reply = client->get({.url = url, .max_body_bytes = 1 << 20},
//                            [&](int) -> std::optional<BodySink> { return append_to(body); });
//
// Thread-safe: each request uses its own handle, so one client may serve
// several threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tolvaren::net {

struct HttpsClientSettings {
  std::string user_agent;
  std::chrono::milliseconds time_limit{10'000};      // per request: connect, send, head and body
  std::optional<std::filesystem::path> ca_bundle{};  // none: the system's certificates
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpsRequest {
  std::string url;
  QueryPairs query{};  // appended in this order, form-encoded
  std::uint64_t max_body_bytes = 0;
};

// Why a request ended without a response.
enum class FailureKind {
  TimedOut,  // the time limit ran out before the response head
  Connect,   // no connection (refused, unreachable, name not found, TLS refused)
  Exchange,  // the connection broke while sending or before the head was complete
  Address,   // the address cannot be used (malformed, not https)
  Redirect,  // a redirect that may not be followed (to plain HTTP, too many)
  Other,
};

struct HttpsFailure {
  FailureKind kind = FailureKind::Other;
  std::string message;  // libcurl's text, with the system's reason when there is one
};

// Takes one chunk of the body; an error text ends the transfer.
using BodySink = std::function<Result<void, std::string>(std::string_view chunk)>;
// Called once, with the status of the final response (after redirects),
// before any of its body: where the body goes, or none to drop the response
// unread.
using BodyChoice = std::function<std::optional<BodySink>(int status)>;

enum class BodyFailureKind {
  Transfer,  // the connection broke or the time limit ran out during the body
  TooLarge,  // more than `max_body_bytes`
  Sink,      // the sink refused a chunk
};

struct BodyFailure {
  BodyFailureKind kind = BodyFailureKind::Transfer;
  std::string message;
};

struct HttpsResponse {
  int status = 0;
  bool body_read = false;                     // false: the choice dropped it
  std::optional<BodyFailure> body_failure{};  // the body stopped short
};

// "a=1&b=x+y": application/x-www-form-urlencoded, pairs in the given order.
std::string form_encode(const QueryPairs& pairs);

class HttpsClient {
 public:
  // Fails with the reason when libcurl cannot be set up or the User-Agent is
  // not a valid header value (control characters other than tab).
  static Result<HttpsClient, std::string> build(HttpsClientSettings settings);

  // Blocks until the body has ended, was dropped or failed, or the time limit
  // ran out. Fails only when no final response head arrived.
  Result<HttpsResponse, HttpsFailure> get(const HttpsRequest& request, const BodyChoice& choose_body) const;

 private:
  explicit HttpsClient(HttpsClientSettings settings) : settings_(std::move(settings)) {}
  HttpsClientSettings settings_;
};

}  // namespace tolvaren::net
