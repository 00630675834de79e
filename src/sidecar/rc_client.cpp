/*
 * Sends each remote-control call as one POST and turns whatever comes back into a result or an
 * `RcError`. `begin_request` comes first on every path: it fixes the endpoint, number and log
 * switches that the rest of the call uses. `call_with_reader` and `call_void` then go through
 * `send`, which holds the whole body, while `call_listing` hands the body piece by piece to a
 * `ListItemStream`. The order of the checks after the reply decides the error's kind, and the
 * redaction helpers stand between params or bodies and the log.
 */
#include "sidecar/rc_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "common/redaction.h"
#include "sidecar/list_stream.h"
#include "sidecar/rc_client_internal.h"
#include "telemetry/logger.h"

namespace tolvaren::sidecar {
namespace {

constexpr std::string_view kTarget = "rclone_rc";
// In bytes, not characters. It also bounds how much of a streamed listing `call_listing` keeps, so
// the two uses must stay in step.
constexpr std::size_t kLogBodyLimit = 1000;
// rclone answers a listing only once it has listed (and, when asked, hashed)
// the whole tree, which for a large tree takes far longer than other calls.
constexpr std::chrono::milliseconds kListingTimeout = std::chrono::hours(1);

struct StatusPhrase {
  int code;
  std::string_view phrase;
};

constexpr StatusPhrase kStatusPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {103, "Early Hints"},
    {425, "Too Early"},
};

// Redirects count as failures too: 302 gives false, so its body is read as error text and never as
// a record.
bool is_success(int status) { return status >= 200 && status <= 299; }

// A case-sensitive search anywhere in the name, so "config/get" and "config/create" both match.
// Request params, logged replies and parse errors all depend on this one test.
bool is_config_method(std::string_view method) { return method.find("config") != std::string_view::npos; }

// Secrets inside the value, at any depth: the whole value of a secret-looking
// key, and in texts the secrets of connection strings and web addresses.
void redact_in_place(Json& value) {
  if (value.is_object()) {
    // `items()` yields references into the value, so assigning to `inner` changes the tree itself;
    // callers that need the original pass a copy.
    for (auto& [key, inner] : value.items()) {
      if (is_secret_name(key)) {
        // The value is replaced whatever its type and is not descended into: {"pass": {"a": 1}}
        // becomes {"pass": "<redacted>"}.
        inner = "<redacted>";
      } else {
        redact_in_place(inner);
      }
    }
  } else if (value.is_array()) {
    for (Json& inner : value) redact_in_place(inner);
  } else if (value.is_string()) {
    // `text` refers to the string inside `value`, so the redacted text is built in full before the
    // assignment replaces that string.
    const std::string& text = value.get_ref<const std::string&>();
    std::string redacted = redact_secrets(text);
    if (redacted != text) value = std::move(redacted);
  }
}

// The params with secret-looking values replaced, as a JSON value; the config
// methods' params are replaced whole.
Json redacted_value(std::string_view method, const Json& params) {
  if (is_config_method(method)) return Json("<redacted: config parameters>");
  if (!params.is_object()) return params;
  Json copy = params;
  redact_in_place(copy);
  return copy;
}

}  // namespace

namespace detail {

// Scans the table from the start, so its order has no bearing on the result. 404 gives "404 Not
// Found"; a code without an entry, such as 299, gives "299 <unknown status code>".
std::string status_text(int status) {
  for (const auto& entry : kStatusPhrases) {
    if (entry.code == status) return fmt::format("{} {}", status, entry.phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

// One line without added spaces, non-ASCII characters left unescaped. The `replace` handler
// matters: with the default one, `dump` throws on a string that is not valid UTF-8, and this
// function serves both the log and the request body.
std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Redaction comes before the cut, because a shortened body would no longer parse as JSON and its
// echoed input could not be found.
std::string body_for_log(std::string_view method, std::string_view body) {
  if (is_config_method(method)) return "<redacted: config response>";
  const std::string text = redact_echoed_input(method, body);
  if (text.size() <= kLogBodyLimit) return text;
  // Steps back to the start of a straddling character: if a two-byte character fills bytes 999 and
  // 1000, byte 1000 is a continuation byte, so `cut` becomes 999 and the character is left out
  // whole. Reading `text[cut]` is in range since the text is longer than the limit here.
  std::size_t cut = kLogBodyLimit;
  // A continuation byte at the cut means a character straddles it.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (truncated)";
}

// Handles a reply that repeats the request's params under "input". A body that does not parse, is
// not an object, has no "input" or holds nothing to redact is returned byte for byte; only a
// changed one is written out anew, and its spacing may then differ.
std::string redact_echoed_input(std::string_view method, std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return std::string(body);
  Json& reply = *parsed;
  auto input = reply.find("input");
  if (input == reply.end()) return std::string(body);
  Json redacted = redacted_value(method, *input);
  if (redacted == *input) return std::string(body);
  *input = std::move(redacted);
  return compact_json(reply);
}

std::string failure_text(std::string_view method, std::string_view body) {
  // With exceptions turned off, a body that is not JSON yields a discarded value, for which
  // `is_object` is false. Plain-text bodies and empty ones therefore fall through to the last
  // return.
  const Json reply = Json::parse(body, nullptr, false);
  if (reply.is_object()) {
    const auto error = reply.find("error");
    // An empty "error" is passed over, so the caller gets the body instead of a message that ends
    // after the status.
    if (error != reply.end() && error->is_string() && !error->get_ref<const std::string&>().empty()) {
      return error->get<std::string>();
    }
  }
  return redact_echoed_input(method, body);
}

}  // namespace detail

std::string RcError::message() const {
  switch (kind_) {
    case Kind::Connection:
      return "Connection error: " + text_;
    case Kind::Api:
      return "API error: " + text_;
    case Kind::Parse:
      return "Parse error: " + text_;
  }
  // No listed kind gets here; the return covers a value outside the enumeration.
  return text_;
}

std::string redact_params(std::string_view method, const Json& params) {
  const Json value = redacted_value(method, params);
  // The config placeholder is returned as it is, since `compact_json` would put quotation marks
  // around it.
  if (value.is_string() && is_config_method(method)) return value.get<std::string>();
  return detail::compact_json(value);
}

namespace {

std::string url_of(const RcEndpoint& endpoint) { return fmt::format("http://127.0.0.1:{}", endpoint.port); }

// Takes the channel by value, so setting the address here leaves the caller's channel, and the
// clients made from it, on their own server.
RcChannel with_own_address(RcChannel channel, RcEndpoint endpoint) {
  channel.address = std::make_shared<RcAddress>(std::move(endpoint));
  return channel;
}

}  // namespace

RcClient::RcClient(std::uint16_t port, std::string user, std::string password, RcChannel channel, SleepFn sleep)
    : RcClient(with_own_address(std::move(channel), {port, std::move(user), std::move(password)}), std::move(sleep)) {}

// A null transport, counter or sleep function gets a default, but a null address does not:
// `begin_request`, `base_url` and `port` all dereference it.
RcClient::RcClient(RcChannel channel, SleepFn sleep)
    : address_(std::move(channel.address)),
      transport_(channel.transport ? std::move(channel.transport) : make_curl_transport()),
      requests_(channel.requests ? std::move(channel.requests) : std::make_shared<RequestCounter>()),
      sleep_(sleep ? std::move(sleep) : SleepFn([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })),
      rclone_command_(std::move(channel.rclone_command)) {}

std::string RcClient::base_url() const { return url_of(address_->get()); }

RcClient::Request RcClient::begin_request(std::string_view method, const Json& params, std::string_view kind) const {
  // The address is read once. Reading it again for the credentials could pair the old port with
  // the new password if the server moved in between.
  RcEndpoint endpoint = address_->get();
  Request r{url_of(endpoint) + "/" + std::string(method), std::move(endpoint), requests_->next(),
            telemetry::enabled(telemetry::Level::Debug, kTarget),
            telemetry::debug_log_enabled() && telemetry::enabled(telemetry::Level::Info, kTarget)};
  const std::string logged_params = redact_params(method, params);
  if (r.debug_on) telemetry::debug(kTarget, "POST #{} {}{} params: {}", r.number, method, kind, logged_params);
  if (r.file_on) telemetry::info(kTarget, "POST #{} {}{} params: {}", r.number, r.url, kind, logged_params);
  return r;
}

// Fails only when there is no reply at all. An error status or a `body_error` still comes back as
// a reply, and each caller judges those itself.
Result<HttpReply, RcError> RcClient::send(const Request& request, const Json& params) const {
  auto reply =
      transport_->post_json({request.url, request.endpoint.user, request.endpoint.pass, detail::compact_json(params)});
  if (!reply) {
    // The transport's own text must stay in the message, because `RcError::refused` recognises a
    // dead server by searching it for "(Connection refused)".
    return fail(RcError::connection(fmt::format("error sending request for url ({}): {}", request.url, reply.error())));
  }
  return std::move(*reply);
}

Result<void, RcError> RcClient::call_with_reader(std::string_view method, const Json& params,
                                                 const ReplyReader& reader) const {
  const Request request = begin_request(method, params, "");
  auto reply = send(request, params);
  if (!reply) return fail(reply.error());
  // Checked before the status, so a reply with status 500 whose body broke off is a Connection
  // error here, not an Api one.
  if (reply->body_error) return fail(RcError::connection("Failed to read response body: " + *reply->body_error));

  const std::string status = detail::status_text(reply->status);
  if (request.file_on) {
    telemetry::info(kTarget, "RESP #{} {} status: {} body: {}", request.number, request.url, status,
                    detail::body_for_log(method, reply->body));
  } else if (request.debug_on) {
    telemetry::debug(kTarget, "RESP #{} {} status: {}", request.number, method, status);
  }

  if (!is_success(reply->status)) {
    return fail(RcError::api(fmt::format("HTTP {}: {}", status, detail::failure_text(method, reply->body))));
  }
  auto parsed = parse_json_strict(reply->body);
  // Malformed JSON and a record the reader rejects meet in `read`, so both become Parse errors
  // with the same wording. The reader runs only on JSON that parsed.
  auto read = parsed ? reader(*parsed) : Result<void, std::string>(fail(parsed.error()));
  if (!read) {
    // A config reply may carry option values; it stays out of the text like it
    // stays out of the log.
    const std::string body = is_config_method(method) ? "<redacted: config response>" : reply->body;
    return fail(RcError::parse(fmt::format("Failed to parse response: {} \u2014 body: {}", read.error(), body)));
  }
  return {};
}

Result<void, RcError> RcClient::call_listing(std::string_view method, const Json& params, MimeTypeKey mime_type,
                                             ListingShape shape, const std::function<void(ListItem&&)>& on_item) const {
  const Request request = begin_request(method, params, "");
  ListItemStream stream(on_item, mime_type, shape);
  std::optional<std::string> unreadable;  // why the reply could not be read as a listing
  std::string head;                       // the body's beginning, for the log and the error texts
  std::string error_body;                 // the whole body of a failed call, which is short
  // Runs for each piece of the body while the transport is still receiving. It captures the locals
  // by reference, so they must outlive the streamed call below.
  const BodySink sink = [&](int status, std::string_view piece) {
    if (!is_success(status)) {
      error_body.append(piece);
      return true;
    }
    // Keeps up to 1001 bytes, one more than the log limit, so that `body_for_log` can tell a
    // longer body and mark it as truncated. With 600 bytes held and a piece of 700, it takes 401.
    if (head.size() <= kLogBodyLimit) head.append(piece.substr(0, kLogBodyLimit + 1 - head.size()));
    // Once feeding has failed the stream gets nothing more; the first reason is the one reported.
    if (unreadable) return false;
    auto fed = stream.feed(piece);
    if (!fed) {
      unreadable = std::move(fed.error());
      return false;
    }
    return true;
  };
  // Builds its request without `send`, since it needs the sink and the one-hour limit.
  auto reply = transport_->post_json_streamed(
      {request.url, request.endpoint.user, request.endpoint.pass, detail::compact_json(params), kListingTimeout}, sink);
  if (!reply) {
    return fail(RcError::connection(fmt::format("error sending request for url ({}): {}", request.url, reply.error())));
  }
  const bool success = is_success(reply->status);
  // When the sink stopped a successful reply, the reading error may only reflect that stop, so it
  // gives way to the Parse error below with the real reason.
  if (reply->body_error && !(success && unreadable)) {
    return fail(RcError::connection("Failed to read response body: " + *reply->body_error));
  }
  const std::string status = detail::status_text(reply->status);
  if (request.file_on) {
    telemetry::info(kTarget, "RESP #{} {} status: {} body: {}", request.number, request.url, status,
                    detail::body_for_log(method, success ? head : error_body));
  } else if (request.debug_on) {
    telemetry::debug(kTarget, "RESP #{} {} status: {}", request.number, method, status);
  }
  if (!success) {
    return fail(RcError::api(fmt::format("HTTP {}: {}", status, detail::failure_text(method, error_body))));
  }
  // The end of the body is a check of its own: pieces that were each accepted may still not add up
  // to a complete listing. It is skipped when a reason is already known.
  if (!unreadable) {
    if (auto finished = stream.finish(); !finished) unreadable = std::move(finished.error());
  }
  if (unreadable) {
    return fail(RcError::parse(
        fmt::format("Failed to parse response: {} \u2014 body: {}", *unreadable, detail::body_for_log(method, head))));
  }
  // A success status and a readable listing are not enough, as the command can report its failure
  // inside the reply. By now items may already have gone to `on_item`.
  if (stream.reported_error()) return fail(RcError::api("the listing command failed: " + *stream.reported_error()));
  return {};
}

Result<void, RcError> RcClient::call_void(std::string_view method, const Json& params) const {
  const Request request = begin_request(method, params, " (void)");
  auto reply = send(request, params);
  if (!reply) return fail(reply.error());

  const std::string status = detail::status_text(reply->status);
  if (request.debug_on) telemetry::debug(kTarget, "RESP #{} {} (void) status: {}", request.number, method, status);
  if (request.file_on) telemetry::info(kTarget, "RESP #{} {} (void) status: {}", request.number, request.url, status);

  // Success is settled by the status alone, before `body_error` is looked at: a call that rclone
  // accepted does not fail because its unused body could not be read.
  if (is_success(reply->status)) return {};
  // A partly read body is not used as error text, so the message then ends after the status, as in
  // "HTTP 500 Internal Server Error: ".
  const std::string body = reply->body_error ? std::string() : reply->body;
  return fail(RcError::api(fmt::format("HTTP {}: {}", status, detail::failure_text(method, body))));
}

}  // namespace tolvaren::sidecar
