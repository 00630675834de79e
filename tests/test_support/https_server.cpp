/*
 * Runs a Python HTTPS server as a child process and talks to it through files in one temporary
 * folder. The constructor makes a key and certificate, writes an empty script, starts the child
 * and waits for the port it reports. After that, `serve` rewrites the script file with all routes,
 * and `requests` reads back the log of what arrived. Setup failures are thrown as exceptions.
 */
#include "test_support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/json.h"
#include "platform_base/process.h"

namespace tolvaren::testing {
namespace {

std::runtime_error error(const std::string& what) { return std::runtime_error("HttpsServer: " + what); }

}  // namespace

HttpsServer::HttpsServer() : ca_bundle_(dir_ / "cert.pem") {
  const auto key = dir_ / "key.pem";
  auto made =
      platform::run_captured({.program = "openssl",
                              .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-keyout", key.string(), "-out", ca_bundle_.string(), "-days", "1",
                                       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                              .stdout_mode = platform::Stdio::Pipe,
                              .stderr_mode = platform::Stdio::Pipe});
  if (!made || !made->status.success()) throw error("openssl req failed: " + (made ? made->err : made.error()));
  write_script();
  const auto port_file = dir_ / "port";
  child_.emplace(std::vector<std::string>{"python3", TOLVAREN_HTTPS_SERVER_SCRIPT, "--cert", ca_bundle_.string(),
                                          "--key", key.string(), "--script", (dir_ / "script.json").string(), "--log",
                                          (dir_ / "requests.jsonl").string(), "--port-file", port_file.string()},
                 std::vector<std::string>{"PATH=/usr/bin:/bin"}, std::nullopt, (dir_ / "server.log").string());
  // Port 0 means not known yet. With 200 rounds of 50 ms the wait lasts about ten seconds before
  // giving up.
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    if (std::filesystem::exists(port_file)) {
      port_ = std::stoi(read_file(port_file));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (port_ == 0) throw error("the server did not start: " + read_file(dir_ / "server.log"));
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::serve(const std::string& path, std::vector<Reply> replies) {
  routes_[path] = std::move(replies);
  // Changes with each call, so a new script differs from the last even when its routes are the
  // same.
  ++generation_;
  write_script();
}

void HttpsServer::write_script() {
  Json routes = Json::object();
  for (const auto& [path, replies] : routes_) {
    Json list = Json::array();
    for (const Reply& reply : replies) {
      list.push_back(Json{{"status", reply.status},
                          {"body", reply.body},
                          {"repeat", reply.repeat},
                          {"headers", reply.headers},
                          {"stall_before_head", reply.stall_before_head},
                          {"stall_after_head", reply.stall_after_head},
                          {"hang_up", reply.hang_up}});
    }
    routes[path] = std::move(list);
  }
  // Written whole under another name first: the server may read it at any time.
  const auto script = dir_ / "script.json";
  write_file(dir_ / "script.json.tmp", Json{{"generation", generation_}, {"routes", routes}}.dump());
  // Both names are in the same folder, so the rename replaces the old script in one step and a
  // reader gets either the old or the new one.
  std::filesystem::rename(dir_ / "script.json.tmp", script);
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  std::vector<Request> out;
  const auto log = dir_ / "requests.jsonl";
  if (!std::filesystem::exists(log)) return out;
  const std::string text = read_file(log);
  std::size_t start = 0;
  // Takes only lines that end in a newline: if the log holds two full lines and half a third, two
  // requests are returned and the third is left for a later call.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const Json line = Json::parse(text.substr(start, end - start));
    out.push_back({line.at("path"), line.at("query"), line.at("userAgent")});
    start = end + 1;
  }
  return out;
}

int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address was zeroed, so bind gets port 0 and the system picks a free one; `getsockname`
  // then reads back which.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw error("no free port");
  }
  // Bound but never listening: connections to it are refused while it is held,
  // and closing it leaves the port free; keep it bound for the test's life.
  static std::vector<int> held;
  // The descriptor is never closed, so each call holds one more port until the process ends.
  held.push_back(fd);
  return ntohs(address.sin_port);
}

}  // namespace tolvaren::testing
