/*
 * Performs a blocking HTTPS GET on a fresh curl handle and streams the body to a sink that the
 * caller picks. A Transfer on the stack of `get` links it with two curl callbacks: the header
 * callback tracks status and redirects until the final head ends, and the body callback asks for
 * the sink and enforces the size limit. Once curl returns, `get` reads that state to tell a
 * request without a response from a response whose body stopped short. A client comes from
 * `build`, which sets up libcurl first.
 */
#include "net/https_client.h"

#include <memory>

#include "common/text.h"
#include "net/curl_support.h"

namespace tolvaren::net {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and the shift
    // below would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // '&' is 0x26, so the high half picks '2' and the low half '6', which gives "%26".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// What one transfer has seen so far; curl's callbacks fill it in.
struct Transfer {
  // Both pointers borrow the arguments of `get`, which outlive the blocking transfer.
  const HttpsRequest* request = nullptr;
  const BodyChoice* choose_body = nullptr;

  int status = 0;
  bool location_seen = false;  // in the head being read
  bool redirected = false;     // some head was a redirect
  bool final_head = false;     // the head of the final response has ended
  bool body_chosen = false;
  std::optional<BodySink> sink;
  std::uint64_t body_bytes = 0;
  std::optional<BodyFailure> stopped;  // why the transfer was ended from here

  void choose() {
    // Reached from each body chunk and once more from `get`; the flag keeps the caller's choice to
    // a single call.
    if (body_chosen) return;
    body_chosen = true;
    sink = (*choose_body)(status);
  }
};

// curl passes one header line per call, not null-terminated, and does so for the head of each
// response in a redirect chain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from 9
    // give 404. A line without a space gives 0, which never counts as a final head.
    transfer.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    transfer.location_seen = false;
  } else if (iequals_ascii(line.substr(0, 9), "location:")) {
    transfer.location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool redirect = transfer.status >= 300 && transfer.status < 400 && transfer.location_seen;
    if (redirect) transfer.redirected = true;
    // 100 is below 200 and a 302 with a Location is to be followed, so both leave this false; a
    // 404, or a 304 without a Location, sets it. A redirect that curl refuses to follow therefore
    // ends in `get` as a failure.
    transfer.final_head = transfer.status >= 200 && !redirect;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.choose();
  // Taking fewer bytes than offered makes curl abort with a write error. `stopped` stays empty
  // here, so `get` reports no body failure for a dropped body.
  if (!transfer.sink) return 0;  // dropped: ending the transfer is all that is left
  transfer.body_bytes += length;
  // Checked before the sink sees the chunk: with a limit of 10, chunks of 6 and 6 deliver only the
  // first 6 bytes, while a body of exactly 10 passes. A limit of 0 refuses a non-empty body.
  if (transfer.body_bytes > transfer.request->max_body_bytes) {
    transfer.stopped =
        BodyFailure{BodyFailureKind::TooLarge, "the response body is larger than the limit of " +
                                                   std::to_string(transfer.request->max_body_bytes) + " bytes"};
    return 0;
  }
  if (auto taken = (*transfer.sink)(std::string_view(data, length)); !taken) {
    transfer.stopped = BodyFailure{BodyFailureKind::Sink, std::move(taken.error())};
    return 0;
  }
  return length;
}

FailureKind failure_kind(CURLcode rc, bool redirected) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return FailureKind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return FailureKind::Exchange;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // Either code can concern the first address or a redirect's target; a redirect head seen
      // earlier tells which.
      return redirected ? FailureKind::Redirect : FailureKind::Address;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::Redirect;
    default:
      return FailureKind::Other;
  }
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_encoded(out, key);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

Result<HttpsClient, std::string> HttpsClient::build(HttpsClientSettings settings) {
  if (auto ready = ensure_curl_initialised(); !ready) return fail(std::move(ready.error()));
  for (const char ch : settings.user_agent) {
    const auto c = static_cast<unsigned char>(ch);
    // A line end in the value would end the header early, so it is refused here, before a request
    // is built.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(std::string("the User-Agent is not a valid header value"));
  }
  return HttpsClient(std::move(settings));
}

Result<HttpsResponse, HttpsFailure> HttpsClient::get(const HttpsRequest& request, const BodyChoice& choose_body) const {
  Handle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return fail(HttpsFailure{FailureKind::Other, "failed to create an HTTP handle"});
  std::string url = request.url;
  // A URL with a query of its own is extended: "/p?x=1" with the pair a=2 becomes "/p?x=1&a=2".
  if (!request.query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + form_encode(request.query);

  Transfer transfer;
  transfer.request = &request;
  transfer.choose_body = &choose_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // An empty Expect keeps curl from waiting for "100 Continue"; no body goes out anyway.
  HeaderList headers(curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which would not suit a client shared by several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (settings_.ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_bundle->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = curl_easy_perform(h);
  // The head, not `rc`, separates the two outcomes: a dropped body or a refusing sink also makes
  // curl return an error, although a response did arrive.
  if (!transfer.final_head) {
    if (rc == CURLE_OK) return fail(HttpsFailure{FailureKind::Exchange, "the response had no complete head"});
    const FailureKind kind = failure_kind(rc, transfer.redirected);
    std::string message = curl_failure_text(h, rc, error_buffer);
    if (kind == FailureKind::Redirect && rc == CURLE_UNSUPPORTED_PROTOCOL) {
      message = "refused a redirect away from HTTPS: " + message;
    }
    return fail(HttpsFailure{kind, std::move(message)});
  }
  transfer.choose();  // a response without a body still gets its choice
  HttpsResponse response{transfer.status, transfer.sink.has_value(), std::nullopt};
  // Comes before the `rc` test because an abort from on_body also leaves a write error in `rc`,
  // whose text would hide the real reason.
  if (transfer.stopped) {
    response.body_failure = std::move(transfer.stopped);
  } else if (rc != CURLE_OK && response.body_read) {
    response.body_failure = BodyFailure{BodyFailureKind::Transfer, curl_failure_text(h, rc, error_buffer)};
  }
  return response;
}

}  // namespace tolvaren::net
