/*
 * Posts JSON through libcurl's easy interface and gives back the status with the body, either kept
 * whole or streamed to a sink. Both public calls go through `perform`, which borrows a handle from
 * the pool, points libcurl's callbacks at an `Exchange` on its own stack, runs the transfer and
 * puts the handle back. What the callbacks recorded then decides between a full reply, a reply cut
 * short and a failure. The pool of idle handles is the one mutable thing threads share, so
 * transfers run side by side.
 */
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/curl_support.h"
#include "sidecar/http_transport.h"
#include "telemetry/logger.h"

namespace tolvaren::sidecar {
namespace {

void init_curl_once() {
  if (auto ready = net::ensure_curl_initialised(); !ready) {
    telemetry::error("rclone_rc", "Failed to build HTTP client: {}", ready.error());
    std::fprintf(stderr, "Failed to build HTTP client: %s\n", ready.error().c_str());
    std::exit(1);
  }
}

// What the two callbacks learn during one transfer. Only the thread inside `curl_easy_perform`
// touches it, so it needs no lock.
struct Exchange {
  std::string body;
  int status = 0;
  bool head_complete = false;      // the final reply's header block has ended
  const BodySink* sink = nullptr;  // streams the body instead of keeping it
  bool stopped_by_sink = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->sink) {
    if (!(*exchange->sink)(exchange->status, std::string_view(data, size * count))) {
      exchange->stopped_by_sink = true;
      return 0;  // curl ends the transfer with a write error
    }
    return size * count;
  }
  exchange->body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the status follows the first space.
    const auto space = line.find(' ');
    // Three characters are taken, so "HTTP/1.1 404 Not Found" gives 404. A status line without a
    // space gives 0, which never counts as a complete head.
    exchange->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    exchange->head_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    // An interim reply ends with a blank line too but is not the answer: a 100 leaves the flag
    // false, and the 200 that follows it sets the flag at its own blank line.
    exchange->head_complete = exchange->status >= 200;
  }
  return size * count;
}

// One easy handle per request in flight; idle handles (each with its kept-alive
// connection) wait in `idle_` for the next request.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(const CurlTransportSettings& settings) : settings_(settings) { init_curl_once(); }

  ~CurlTransport() override {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  Result<HttpReply, std::string> post_json(const HttpRequest& request) override { return perform(request, nullptr); }

  Result<HttpReply, std::string> post_json_streamed(const HttpRequest& request, const BodySink& sink) override {
    return perform(request, &sink);
  }

 private:
  Result<HttpReply, std::string> perform(const HttpRequest& request, const BodySink* sink) {
    CURL* handle = acquire();
    if (!handle) return fail(std::string("failed to create an HTTP handle"));
    Exchange exchange;
    exchange.sink = sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // Without this curl waits for "100 Continue" before sending larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 0L);
    const auto timeout = request.total_timeout.value_or(settings_.total_timeout);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_timeout.count()));
    // One connection per handle, so the cap on idle handles also caps the idle connections: 16
    // handles keep at most 16.
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(handle, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl does not copy this body but reads it from `request` during the transfer, so the
    // string must stay unchanged until `curl_easy_perform` returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.json_body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode rc = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    std::string message;
    if (rc != CURLE_OK) message = net::curl_failure_text(handle, rc, error_buffer);
    release(handle);
    // A piece the sink refused surfaces as libcurl's write error; this puts the real cause in its
    // place.
    if (exchange.stopped_by_sink) message = "the reader stopped the reply";

    if (rc == CURLE_OK) return HttpReply{exchange.status, std::move(exchange.body), std::nullopt};
    // A time-out halfway through the body lands here: the caller gets the status, the bytes kept
    // so far and the reason. The same time-out before the head is complete is a plain failure.
    if (exchange.head_complete) return HttpReply{exchange.status, std::move(exchange.body), std::move(message)};
    return fail(std::move(message));
  }

  // Takes the handle put back last, or makes a new one outside the lock when none is idle. Null
  // when libcurl cannot create one.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  // The options go before the handle enters the pool, where another thread may take it at once.
  // After 20 simultaneous requests with a cap of 16, 16 handles stay and 4 are destroyed with
  // their connections.
  void release(CURL* handle) {
    curl_easy_reset(handle);  // keeps the live connection, forgets the options
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < settings_.max_idle_connections) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  const CurlTransportSettings settings_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<HttpTransport> make_curl_transport(const CurlTransportSettings& settings) {
  return std::make_shared<CurlTransport>(settings);
}

}  // namespace tolvaren::sidecar
