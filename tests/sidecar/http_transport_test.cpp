// The libcurl transport against a loopback peer that misbehaves in ways rclone
// can (a reply cut short, no reply at all): the client must tell a failed send
// from a failed body read.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "sidecar/rc_client.h"

namespace tolvaren::sidecar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Accepts connections on 127.0.0.1 and answers each request with `reply`
// (then closes) after `delay`, or with nothing while `reply` is empty.
class RawPeer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; its connection waits in the queue until accept takes it.
  explicit RawPeer(std::string reply, std::chrono::milliseconds delay = {}) : reply_(std::move(reply)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes the system pick a free one; getsockname then reports the
    // choice, and parallel test runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Blocks until a client comes, so a stop request alone would go unnoticed; the shutdown in
        // the destructor makes this call fail and ends the loop.
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        // The request is taken off the socket unexamined. Closing with input still unread can
        // reset the connection and cost the client the reply.
        char buffer[4096];
        (void)::read(conn, buffer, sizeof buffer);
        std::this_thread::sleep_for(delay_);
        if (!reply_.empty()) (void)::write(conn, reply_.data(), reply_.size());
        // Keeps the connection open in silence, so that a client with a shorter limit meets its
        // time-out and not a closed connection.
        if (reply_.empty()) std::this_thread::sleep_for(500ms);
        ::close(conn);
      }
    });
  }
  ~RawPeer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Declared last, so destroyed first: its destructor joins the thread while reply_ and delay_,
  // which the loop uses, still exist.
  std::jthread thread_;
};

// Announces 100 bytes but sends 5 before the close, so status and headers arrive whole and only
// the body read can fail.
constexpr const char* kCutShort = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";
constexpr const char* kCutShortError = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"err";

TEST(HttpTransport, BodyCutShortIsAConnectionErrorOfTheBodyRead) {
  RawPeer peer(kCutShort);
  RcClient client(peer.port(), "u", "p", make_rc_channel());
  auto reply = client.call<Json>("rc/noop", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), RcError::Kind::Connection);
  EXPECT_THAT(reply.error().message(), StartsWith("Connection error: Failed to read response body: "));
}

TEST(HttpTransport, VoidCallLooksOnlyAtTheStatus) {
  RawPeer ok(kCutShort);
  // The same broken body as above passes here: the 200 has arrived, and a call without a result
  // has no use for the rest.
  EXPECT_TRUE(RcClient(ok.port(), "u", "p", make_rc_channel()).noop());

  RawPeer failed(kCutShortError);
  auto reply = RcClient(failed.port(), "u", "p", make_rc_channel()).noop();
  ASSERT_FALSE(reply);
  // An error status outranks the failed body read. The five bytes that did arrive are not quoted,
  // so the message ends after the colon.
  EXPECT_EQ(reply.error().message(), "API error: HTTP 500 Internal Server Error: ");
}

TEST(HttpTransport, TrailingTextAndEmptyErrorBodies) {
  // The length covers all 9 bytes, so the transfer is complete and the fault lies in the text: a
  // valid {} followed by more is rejected, not cut at the first value.
  RawPeer trailing("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{} extra\n");
  auto parsed = RcClient(trailing.port(), "u", "p", make_rc_channel()).call<Json>("rc/noop", Json::object());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), RcError::Kind::Parse);
  EXPECT_THAT(parsed.error().message(), HasSubstr("\u2014 body: {} extra\n"));

  RawPeer empty("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  auto api = RcClient(empty.port(), "u", "p", make_rc_channel()).call<Json>("rc/noop", Json::object());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "API error: HTTP 503 Service Unavailable: ");

  // Well-formed JSON that many parsers accept by keeping one of the two values; a job id read that
  // way might belong to the wrong job, so the repeated key is an error.
  RawPeer repeated("HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n{\"jobid\":1,\"jobid\":2}");
  auto job =
      RcClient(repeated.port(), "u", "p", make_rc_channel()).call<JobIdResp>("operations/copyfile", Json::object());
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(),
            "Parse error: Failed to parse response: duplicate field `jobid` \u2014 body: {\"jobid\":1,\"jobid\":2}");

  // Success is not tied to 200: this unassigned code of the 2xx range passes as well.
  RawPeer odd("HTTP/1.1 299 Whatever\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(RcClient(odd.port(), "u", "p", make_rc_channel()).call<Json>("rc/noop", Json::object()));
}

TEST(HttpTransport, SilentPeerRunsIntoTheTotalTimeOut) {
  RawPeer silent("");
  CurlTransportSettings settings;
  // Well below the 500 ms for which the peer holds the silent connection, so the client's limit
  // comes first.
  settings.total_timeout = 150ms;
  RcClient client(silent.port(), "u", "p", make_rc_channel(make_curl_transport(settings)));
  auto reply = client.call<Json>("rc/noop", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), RcError::Kind::Connection);
  EXPECT_THAT(reply.error().message(), StartsWith("Connection error: error sending request for url (http://127.0.0.1:" +
                                                  std::to_string(silent.port()) + "/rc/noop): "));
  EXPECT_THAT(reply.error().message(), HasSubstr("timed out"));
}

TEST(HttpTransport, ARequestMayWaitLongerThanTheTransportsTimeOut) {
  // Replies after 400 ms: too late for the transport's 100 ms, early enough for the 5 s that the
  // request sets later.
  RawPeer slow("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"list\":[]}", 400ms);
  CurlTransportSettings settings;
  settings.total_timeout = 100ms;
  const auto transport = make_curl_transport(settings);
  HttpRequest request{"http://127.0.0.1:" + std::to_string(slow.port()) + "/operations/list", "u", "p", "{}"};
  // Shows that the short limit is in force; otherwise the success below would prove nothing. The
  // peer serves one connection at a time, so the second request also waits out the rest of this
  // one's delay, about 700 ms in all.
  EXPECT_FALSE(transport->post_json(request));
  request.total_timeout = 5s;
  std::string body;
  // The body may come in several pieces, so each is appended; returning true keeps the transfer
  // going.
  const auto reply = transport->post_json_streamed(request, [&](int, std::string_view piece) {
    body.append(piece);
    return true;
  });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(body, R"({"list":[]})");
}

}  // namespace
}  // namespace tolvaren::sidecar
