/*
 * Serves a Bridge over HTTP on a loopback port for tests, and holds a small client for such a
 * server. An accept thread gives each connection a thread of its own, which reads one request and
 * offers it to the route hook. What the hook leaves is served from the embedded files for GET, or
 * passed to the bridge for POST /__invoke, whose result goes back as JSON. The destructor ends the
 * accept thread first and the open connections after it, using stop tokens and socket shutdowns.
 */
#include "test_support/bridge_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>

namespace tolvaren::testing {

namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a head and a body of Content-Length bytes; none on a broken request.
std::optional<std::pair<std::string, std::string>> read_message(int fd) {
  std::string data;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  // Searches all data read so far, so a blank line split between two reads is still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  // The last read may already have brought part of the body; the 4 skips the blank line's own
  // bytes.
  std::string body = data.substr(head_end + 4);
  // Stays 0 without a Content-Length header, and then the body is just what arrived along with the
  // head.
  std::size_t length = 0;
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-length") {
      length = std::stoul(line.substr(colon + 1));
    }
  }
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return std::make_pair(head, body);
}

// Expects the stream to stand after the first line of the head. Names are stored in lower case, so
// "Origin: x" is found as "origin"; a repeated name keeps its last value.
std::map<std::string, std::string> parse_headers(std::istringstream& lines) {
  std::map<std::string, std::string> headers;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and the erase then clears it
    // entirely.
    value.erase(0, value.find_first_not_of(' '));
    headers[lower(line.substr(0, colon))] = value;
  }
  return headers;
}

std::string reply_text(int status, const std::string& mime, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // The reason phrase is only "OK" or "Refused"; http_request reads just the number.
  std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") + "\r\n";
  text += "Content-Type: " + mime + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace

// The outcome of the send is dropped here, whereas write returns it, so a hook that streams can
// notice that its peer has gone.
void HttpConnection::reply(int status, const std::string& mime, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) const {
  send_all(fd_, reply_text(status, mime, body, headers));
}

bool HttpConnection::write(const std::string& text) const { return send_all(fd_, text); }

BridgeHttpServer::BridgeHttpServer(const lib::Bridge& bridge, BridgeHttpHooks hooks)
    : bridge_(bridge), hooks_(std::move(hooks)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, which lets the system choose a free one; getsockname then reads it back
  // into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("BridgeHttpServer: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this] { serve(); });
}

BridgeHttpServer::~BridgeHttpServer() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  // The accept loop checks this token after each poll, which lasts at most 100 ms.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // No new connection can come now; wake the open ones (a hook that waits
  // hears the stop, a blocked read or write fails) and wait for them.
  std::list<std::unique_ptr<Connection>> open;
  {
    std::lock_guard lock(connections_mutex_);
    // Moved out under the lock so that the joins below don't hold it.
    open.swap(connections_);
  }
  for (auto& connection : open) {
    // The stop comes before the shutdown, so a hook woken by a failed write already sees it. All
    // connections are woken before the first join, so their endings overlap.
    connection->thread.request_stop();
    ::shutdown(connection->fd.get(), SHUT_RDWR);
  }
  for (auto& connection : open) connection->thread.join();
}

std::string BridgeHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void BridgeHttpServer::serve() {
  while (!thread_.get_stop_token().stop_requested()) {
    pollfd fd{listener_.get(), POLLIN, 0};
    // A timeout leads back to the stop check.
    if (::poll(&fd, 1, 100) <= 0) continue;
    platform::UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) continue;
    std::lock_guard lock(connections_mutex_);
    // Sweeps out finished connections at each new one, so the list doesn't grow over a long test.
    connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->done.load(); });
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(accepted);
    // The reference stays valid when the pointer moves into the list, since the Connection itself
    // keeps its heap address.
    Connection& served = *connection;
    served.thread = std::jthread([this, &served](std::stop_token stop) {
      answer(served.fd.get(), stop);
      // Set last, because from then on the sweep in serve may drop this connection.
      served.done = true;
    });
    connections_.push_back(std::move(connection));
  }
}

void BridgeHttpServer::answer(int fd, const std::stop_token& stop) {
  const auto message = read_message(fd);
  if (!message) return;
  std::istringstream lines(message->first);
  HttpRequest request;
  lines >> request.method >> request.path;
  std::string rest;
  // Takes the rest of the request line, the HTTP version, so that parse_headers starts at the
  // first header.
  std::getline(lines, rest);
  request.headers = parse_headers(lines);
  request.body = message->second;
  const HttpConnection connection(fd, stop);

  // True means that the hook has answered by itself. It comes first, so it can also take over
  // paths served below.
  if (hooks_.route && hooks_.route(request, connection)) return;
  if (request.method == "GET") {
    // Cuts off the query: "/a.js?v=1" becomes "/a.js". Without a "?" find gives npos and the whole
    // path is kept.
    const auto page = lib::serve_embedded_file(bridge_.shell, request.path.substr(0, request.path.find('?')));
    return connection.reply(page.status, page.mime_type, page.body, page.headers);
  }
  if (request.method != "POST" || request.path != "/__invoke") {
    return connection.reply(404, "text/plain", "not found");
  }
  answer_invoke(request, connection);
}

void BridgeHttpServer::answer_invoke(const HttpRequest& request, const HttpConnection& connection) {
  // With exceptions off, broken JSON gives a value that is not an object, so it ends in the 400
  // below.
  const Json call = Json::parse(request.body, nullptr, false);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return connection.reply(400, "text/plain", "expected {\"cmd\": ..., \"args\": ...}");
  }
  const auto origin = request.headers.find("origin");
  // A page loaded from this server sends this origin and is presented to the bridge as the
  // embedded page. Any other origin is passed on as it is, and a missing header becomes an empty
  // address.
  const bool own_page = origin != request.headers.end() && origin->second == this->origin();
  lib::PageMessage page_message{
      .command = call["cmd"].get<std::string>(),
      .arguments = call.contains("args") && call["args"].is_string() ? call["args"].get<std::string>() : "{}",
      .page_uri = own_page ? std::string(lib::kEmbeddedOrigin) + "/index.html"
                           : (origin == request.headers.end() ? std::string() : origin->second),
      .window_label = "main"};
  const auto reply_with = [&connection](const commands::CommandResult& result) {
    // A failed command is still answered with status 200 and told apart by its "error" key. The
    // replace handler keeps dump from throwing on invalid UTF-8.
    const OrderedJson body = result ? OrderedJson{{"ok", *result}} : OrderedJson{{"error", result.error()}};
    connection.reply(200, "application/json", body.dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  if (hooks_.before_invoke) {
    // A hook can answer in place of the bridge; an empty result lets the call go on.
    if (auto answered = hooks_.before_invoke(page_message, connection)) return reply_with(*answered);
  }
  auto answered = std::make_shared<std::promise<commands::CommandResult>>();
  auto future = answered->get_future();
  if (!lib::handle_page_message(bridge_, std::move(page_message),
                                [answered](const commands::CommandResult& result) { answered->set_value(result); })) {
    // The refusal is answered at once, without waiting on the future.
    return connection.reply(403, "text/plain", "");
  }
  // A server that ends leaves a long command (a sync's plan) to finish on
  // its own; the shared promise takes its late answer.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // Checked between waits of 50 ms, so a command still running can't hold up the destructor's
    // join.
    if (connection.stop_token().stop_requested()) return;
  }
  reply_with(future.get());
}

platform::UniqueFd connect_loopback(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failed connection gives an empty descriptor, which callers test with valid().
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& headers, const std::string& body) {
  platform::UniqueFd fd = connect_loopback(port);
  if (!fd.valid()) throw std::runtime_error("http_request: cannot connect");
  std::string text =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  send_all(fd.get(), text + "\r\n" + body);
  // The server's reader works here too, since a reply has the same head and body form. A streamed
  // reply without Content-Length yields only the body bytes that came with the head.
  const auto message = read_message(fd.get());
  if (!message) throw std::runtime_error("http_request: no answer");
  HttpReply reply;
  std::istringstream lines(message->first);
  std::string version;
  // From "HTTP/1.1 200 OK" this takes the version and 200; the getline below drops " OK".
  lines >> version >> reply.status;
  std::string rest;
  std::getline(lines, rest);
  reply.headers = parse_headers(lines);
  reply.body = message->second;
  return reply;
}

}  // namespace tolvaren::testing
