// The end-to-end host as the browser tests run it: the program itself,
// started with a pipe on its standard input, talked to over loopback HTTP.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform_base/process.h"
#include "platform_base/unique_fd.h"
#include "sidecar/ipc_info.h"
#include "test_support/bridge_http_server.h"

namespace tolvaren::e2e {
namespace {

using testing::http_request;

// One host for one test, ended (standard input closed) when it goes away.
class RunningHost {
 public:
  // Returns only after the host has printed its ready line, so a test can send requests at once
  // without polling the port. Standard input is a pipe because the host runs for as long as that
  // pipe stays open.
  explicit RunningHost(std::vector<std::string> arguments = {}) {
    auto started = platform::Process::spawn({.program = TOLVAREN_E2E_HOST,
                                             .args = std::move(arguments),
                                             .stdin_mode = platform::Stdio::Pipe,
                                             .stdout_mode = platform::Stdio::Pipe,
                                             .stderr_mode = platform::Stdio::Null});
    if (!started) throw std::runtime_error(started.error());
    process_.emplace(std::move(*started));
    output_ = process_->take_stdout();
    // A host that ends before it serves closes its output, so `read_line` gives an empty text and
    // the parse throws. The test then fails here and not later with port 0.
    const Json ready = Json::parse(read_line());
    port_ = ready.at("port").get<std::uint16_t>();
    home_ = ready.at("home").get<std::string>();
  }
  ~RunningHost() {
    if (process_) {
      // The end of input tells the host to finish; the wait gives it time to stop rclone and
      // remove its scratch home before the next test starts. Tests that already closed the input
      // or waited simply repeat both steps here.
      process_->close_stdin();
      (void)process_->wait_for(std::chrono::seconds(30));
    }
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  platform::Process& process() { return *process_; }

  // A page message from the host's own page.
  Json invoke(const std::string& command, const Json& arguments = Json::object()) const {
    // The arguments travel as a JSON text inside the JSON body, so `account_list` without
    // arguments is sent as {"cmd": "account_list", "args": "{}"}. The Origin is the host's own
    // address with its port, as a browser would send it from the served page.
    const auto reply =
        http_request(port_, "POST", "/__invoke", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}},
                     Json{{"cmd", command}, {"args", arguments.dump()}}.dump());
    return Json::parse(reply.body);
  }
  // A null body is sent as no body at all, which suits the GET routes and `clear`. The whole reply
  // is returned because several tests check its status and not its content.
  testing::HttpReply control(const std::string& method, const std::string& name, const Json& body = nullptr) const {
    return http_request(port_, method, "/__test/" + name, {}, body.is_null() ? "" : body.dump());
  }

 private:
  // Reads byte by byte so that nothing after the newline is taken from the pipe. The end of the
  // output or a read error also ends the line, with whatever came before it.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(output_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  std::optional<platform::Process> process_;
  platform::UniqueFd output_;
  std::uint16_t port_ = 0;
  std::filesystem::path home_;
};

// Whether anything accepts connections on the loopback port.
bool listening(std::uint16_t port) { return testing::connect_loopback(port).valid(); }

// An open GET /__events, read a line at a time.
class EventStream {
 public:
  // The request is written by hand because the reply has no end while the stream is open. Status
  // line and headers go through the same line reader as the events and are dropped on the way to
  // the ": open" line.
  explicit EventStream(std::uint16_t port) : fd_(testing::connect_loopback(port)) {
    if (!fd_.valid()) throw std::runtime_error("EventStream: cannot connect");
    const std::string request = "GET /__events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL);
    while (next_line() != ": open") {
    }
  }
  // The payload of the next "data:" line, none after 20 s.
  std::optional<Json> next_event() {
    // Blank separator lines and comment lines are passed over; 6 is the length of "data: ".
    while (auto line = next_line()) {
      if (line->starts_with("data: ")) return Json::parse(line->substr(6));
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> next_line() {
    for (;;) {
      // Buffered lines are served before the socket is read again, since one receive can bring
      // several lines or part of one. From "data: {}\n\nda" the calls return "data: {}" and then
      // an empty line, while "da" waits for the bytes that complete it.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // Header lines end in CR LF, so the CR is cut to let callers compare plain text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pollfd ready{fd_.get(), POLLIN, 0};
      char chunk[4096];
      // The 20 s limit one wait for bytes, not the whole call: bytes that complete no line start a
      // new wait. A silent stream, a closed connection and a failed receive all come back as no
      // line.
      if (::poll(&ready, 1, 20'000) <= 0) return std::nullopt;
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  platform::UniqueFd fd_;
  std::string buffer_;
};

TEST(E2eHost, ServesThePageAndEndsWithItsInputOrOnSigtermStoppingRclone) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    RunningHost host;
    const auto page = http_request(host.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.headers.contains("content-security-policy"));
    // rclone's port has to be read while the host runs, because the file lies in the scratch home
    // that disappears with it. The same port is tried again after the end.
    const auto link =
        sidecar::read_ipc_info(host.home() / ".local/share/com.tolvaren.client" / std::string(sidecar::kIpcFileName));
    ASSERT_TRUE(link) << link.error();
    EXPECT_TRUE(listening(link->port)) << "rclone runs";

    if (by_signal) {
      ::kill(host.process().pid(), SIGTERM);
    } else {
      host.process().close_stdin();
    }
    const auto ended = host.process().wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended && *ended);
    // Success is expected after SIGTERM too: the handler only wakes the main loop, which then
    // returns normally, so the process does not die by the signal.
    EXPECT_TRUE((*ended)->success()) << (*ended)->text();
    EXPECT_FALSE(listening(link->port)) << "rclone was stopped";
    EXPECT_FALSE(std::filesystem::exists(host.home())) << "the scratch home was removed";
  }
}

TEST(E2eHost, ASlowCommandHoldsUpNoOtherCall) {
  RunningHost host({"--seed-account", "Work"});
  // Ten minutes is far longer than the test runs, so the held call cannot finish by itself and
  // make the check pass by luck.
  ASSERT_EQ(host.control("POST", "delay", {{"command", "sync_pair_list"}, {"ms", 600'000}}).status, 200);
  auto held = std::async(std::launch::async, [&host] {
    return host.invoke("sync_pair_list", {{"accountId", nullptr}});
  });
  // Waits until the host has recorded the held message. Otherwise `account_list` might arrive
  // first, and its quick answer would prove nothing.
  while (host.control("GET", "calls").body.find("sync_pair_list") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Json accounts = host.invoke("account_list");
  ASSERT_EQ(accounts["ok"].size(), 1u) << accounts.dump();
  EXPECT_EQ(accounts["ok"][0]["name"], "Work");
  EXPECT_EQ(accounts["ok"][0]["rcloneRemoteName"], "e2e");
  // A wait of zero only asks for the state: the slow call is still held after the other one was
  // answered.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Ending the host wakes the held call, which may then lose its answer.
  host.process().close_stdin();
  // `wait` and not `get`: a call that lost its answer leaves an exception in the future, and `get`
  // would throw it into the test.
  held.wait();
}

TEST(E2eHost, RulesAnswerInTheCoresPlaceForAsManyCallsAsAsked) {
  RunningHost host;
  ASSERT_EQ(
      host.control("POST", "fail", {{"command", "settings_get_all"}, {"error", "database is locked"}, {"times", 1}})
          .status,
      200);
  // The braces around the value make an array holding one object, [{"id": "a"}]; one pair fewer
  // would make it a plain object.
  ASSERT_EQ(host.control("POST", "answer", {{"command", "account_list"}, {"value", {{{"id", "a"}}}}}).status, 200);
  EXPECT_EQ(host.invoke("settings_get_all"), (Json{{"error", "database is locked"}}));
  // The failing rule was good for one call, so the second reaches the core, which has no settings
  // stored. The `account_list` rule has no `times` and still answers its second call.
  EXPECT_EQ(host.invoke("settings_get_all"), (Json{{"ok", Json::object()}}));
  EXPECT_EQ(host.invoke("account_list"), (Json{{"ok", {{{"id", "a"}}}}}));
  EXPECT_EQ(host.invoke("account_list"), (Json{{"ok", {{{"id", "a"}}}}}));
  ASSERT_EQ(host.control("POST", "clear").status, 200);
  EXPECT_EQ(host.invoke("account_list"), (Json{{"ok", Json::array()}}));
  // The record holds the calls that rules answered as well as those that reached the core, and
  // none of the control requests.
  EXPECT_EQ(Json::parse(host.control("GET", "calls").body),
            (Json{{{"cmd", "settings_get_all"}, {"args", Json::object()}},
                  {{"cmd", "settings_get_all"}, {"args", Json::object()}},
                  {{"cmd", "account_list"}, {"args", Json::object()}},
                  {{"cmd", "account_list"}, {"args", Json::object()}},
                  {{"cmd", "account_list"}, {"args", Json::object()}}}));
  // Each body has one thing wrong: no command, no `ms`, an unknown event name, and a pair whose
  // account is not stored.
  for (const auto& [name, body] :
       std::vector<std::pair<std::string, Json>>{{"fail", {{"error", "x"}}},
                                                 {"delay", {{"command", "a"}}},
                                                 {"emit", {{"name", "sync:nothing"}}},
                                                 {"seed", {{"pairs", {{{"account", "nobody"}}}}}}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.control("POST", name, body).status, 400);
  }
}

TEST(E2eHost, TheCoresEventsAndTheTestsReachAnOpenStream) {
  RunningHost host;
  // Opened before the first event, because the hub keeps no backlog: a stream receives only what
  // is published after it subscribed.
  EventStream events(host.port());
  EXPECT_EQ(host.invoke("settings_update", {{"key", "debugLogEnabled"}, {"value", "true"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(events.next_event(),
            (Json{{"name", "settings:changed"}, {"payload", {{"key", "debugLogEnabled"}, {"value", "true"}}}}));
  const auto emitted = host.control("POST", "emit", {{"name", "sync:error"}, {"payload", {{"batchId", "b1"}}}});
  EXPECT_EQ(Json::parse(emitted.body), (Json{{"streams", 1}}));
  EXPECT_EQ(events.next_event(), (Json{{"name", "sync:error"}, {"payload", {{"batchId", "b1"}}}}));
}

TEST(E2eHost, SeededStateIsWhatThePagesCommandsRead) {
  RunningHost host;
  // The pair can name an account from the same request because accounts are stored before pairs.
  // "Home Box" gets the remote name "home-box", which the pair's remote path relies on.
  const auto seeded = host.control("POST", "seed",
                                   {{"settings", {{"maxActiveNotifications", "2"}}},
                                    {"accounts", {{{"name", "Home Box"}}}},
                                    {"pairs", {{{"account", "Home Box"}, {"remotePath", "home-box:Docs"}}}},
                                    {"activity", {{{"title", "Sync completed"}, {"level", "info"}}}}});
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  const Json stored = Json::parse(seeded.body);
  // The pair's id is made up while seeding, so the conflict that refers to it needs a second
  // request.
  const std::string pair_id = stored["pairs"][0]["id"];
  ASSERT_EQ(host.control("POST", "seed",
                         {{"conflicts", {{{"syncPairId", pair_id}, {"relativePath", "a.txt"}, {"localSize", 3}}}}})
                .status,
            200);

  EXPECT_EQ(host.invoke("settings_get_all")["ok"], (Json{{"maxActiveNotifications", "2"}}));
  EXPECT_EQ(host.invoke("account_list")["ok"][0]["rcloneRemoteName"], "home-box");
  EXPECT_EQ(host.invoke("sync_pair_list", {{"accountId", nullptr}})["ok"][0]["id"], pair_id);
  // No local path was given, so this is the default one, created by the seeding.
  EXPECT_TRUE(std::filesystem::is_directory(stored["pairs"][0]["localPath"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::is_directory(host.home() / "remote" / "Docs"));
  EXPECT_EQ(host.invoke("logs_query", Json::object())["ok"][0]["title"], "Sync completed");
  EXPECT_EQ(host.invoke("sync_list_conflicts")["ok"][0]["relativePath"], "a.txt");
  // The account's remote is a real rclone remote onto the scratch folder.
  const Json listed = host.invoke("sync_folder_tree", {{"remote", "home-box:"}, {"path", ""}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["Name"], "Docs");
}

TEST(E2eHost, DialogsAnswerWhatTheTestQueuedAndTheOpenerIsRecorded) {
  RunningHost host;
  ASSERT_EQ(host.control("POST", "dialog", {{"answer", "/home/user/Photos"}}).status, 200);
  EXPECT_EQ(host.invoke("dialog.open", {{"directory", true}, {"title", "Choose"}}),
            (Json{{"ok", "/home/user/Photos"}}));
  EXPECT_EQ(host.invoke("dialog.open", {{"directory", true}}), (Json{{"ok", nullptr}}))
      << "cancelled once none is queued";
  host.invoke("dialog.save", {{"filters", {{{"name", "LOG"}, {"extensions", {"log"}}}}}});
  const Json requests = Json::parse(host.control("GET", "dialog").body);
  // Requests are kept in call order: 0 and 1 are the two open dialogs and 2 is the save dialog. A
  // request without filters is listed with an empty array.
  EXPECT_EQ(requests[0]["title"], "Choose");
  EXPECT_EQ(requests[0]["filters"], Json::array());
  EXPECT_EQ(requests[2]["filters"], (Json{{{"name", "LOG"}, {"extensions", {"log"}}}}));
  EXPECT_EQ(host.invoke("opener.open_url", {{"url", "https://example.com/help"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(Json::parse(host.control("GET", "opened").body), (Json{{"https://example.com/help"}}));
}

}  // namespace
}  // namespace tolvaren::e2e
