/*
 * Runs the application core behind an HTTP server so that a browser page can use it under test
 * control. The constructor sets up the core, waits for rclone, builds the bridge and seeds
 * accounts before it starts the server, so no request meets a half-built host. The route hook
 * answers the event stream and the paths under /__test/ and declines others. Rules set through
 * those paths are consulted in before_invoke, ahead of the command itself.
 */
#include "e2e/e2e_host.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "commands/command_env.h"
#include "e2e/seed.h"
#include "lib/embedded_assets.h"
#include "sidecar/rc_client.h"

namespace tolvaren::e2e {

namespace {

constexpr auto kKeepAliveEvery = std::chrono::seconds(10);

struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns a reference into body, which must outlive it. The check comes first because nlohmann's
// const operator[] has undefined behaviour on a missing key.
const Json& member(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) throw BadRequest(fmt::format("expected the key {}", key));
  return body[key];
}

std::string text_member(const Json& body, const char* key) {
  const Json& value = member(body, key);
  if (!value.is_string()) throw BadRequest(fmt::format("{} must be a text", key));
  return value.get<std::string>();
}

// Every key is optional here, and they combine: {"ms":200,"times":2} gives a delay of 200 ms and a
// times of 2. The caller has already insisted on the key its request needs.
CommandRule read_rule(const Json& body) {
  CommandRule rule;
  if (body.contains("error")) rule.error = text_member(body, "error");
  if (body.contains("value")) rule.value = body["value"];
  if (body.contains("ms")) {
    if (!body["ms"].is_number_unsigned()) throw BadRequest("ms must be a count of milliseconds");
    rule.delay = std::chrono::milliseconds(body["ms"].get<std::int64_t>());
  }
  if (body.contains("times")) {
    // Zero passes the unsigned test, so it needs the second check.
    if (!body["times"].is_number_unsigned() || body["times"].get<int>() < 1)
      throw BadRequest("times must be 1 or more");
    rule.times = body["times"].get<int>();
  }
  return rule;
}

// Set-up leaves rclone to the watchdog's first step; the page's tests, which
// browse and sync from their first click, begin once it serves. On a loaded
// machine that can take the watchdog's second start, after its first wait.
void wait_for_rclone(lib::CommandHost& host) {
  const auto sidecar = host.states.get<commands::SharedSidecar>();
  const auto rc = host.states.get<sidecar::RcClient>();
  if (!sidecar || !rc) throw std::runtime_error("set-up registered no rclone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // A process id alone isn't enough, since a started rclone may not answer yet; noop proves that
  // it serves.
  while (!(sidecar->read()->pid() && rc->noop())) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("rclone did not come up in 40 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ScratchHome::ScratchHome() : home_(root_ / "home") {
  // The XDG base directory rules require the runtime folder to be open to its owner only, hence
  // the mode 0700 set after it is created.
  const std::filesystem::path runtime = root_ / "runtime";
  for (const auto& folder : {home_ / ".local" / "share", home_ / ".config" / "rclone", home_ / ".cache",
                             home_ / ".local" / "state", home_ / "remote", runtime}) {
    std::filesystem::create_directories(folder);
  }
  ::chmod(runtime.c_str(), 0700);
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::filesystem::path>>{
           {"HOME", home_},
           {"XDG_DATA_HOME", home_ / ".local" / "share"},
           {"XDG_CONFIG_HOME", home_ / ".config"},
           {"XDG_CACHE_HOME", home_ / ".cache"},
           {"XDG_STATE_HOME", home_ / ".local" / "state"},
           {"XDG_RUNTIME_DIR", runtime}}) {
    // Kept in the member so that the settings outlive this loop.
    environment_.push_back(std::make_unique<testing::ScopedEnv>(name, value.string()));
  }
  // rclone's own default place for its configuration under this home.
  environment_.push_back(std::make_unique<testing::ScopedEnv>("RCLONE_CONFIG", std::nullopt));
  // An alias to a local folder lets tests use a named remote without a network or an account.
  testing::write_file(home_ / ".config" / "rclone" / "rclone.conf",
                      fmt::format("[{}]\ntype = alias\nremote = {}\n", kAliasRemote, (home_ / "remote").string()));
}

E2eHost::E2eHost(const HostOptions& options) : shell_(lib::build_app_context(lib::frontend_assets())) {
  context_ = std::make_unique<app::AppContext>();
  auto desktop = lib::setup_app(*context_, app_, {.arguments = {"tolvaren"}, .start_hidden = false});
  if (!desktop) throw std::runtime_error(desktop.error());
  desktop_ = std::move(*desktop);
  wait_for_rclone(desktop_->host());
  bridge_.emplace(lib::Bridge{shell_, desktop_->host(), app_, builtins_, listeners_, desktop_->app_data_folder()});

  const SeedTarget target{desktop_->host(), home()};
  for (const auto& name : options.seed_accounts) {
    if (auto seeded = seed_account(target, {{"name", name}, {"rcloneRemoteName", kAliasRemote}}); !seeded) {
      throw std::runtime_error(seeded.error());
    }
  }
  // Comes last because its hooks use the bridge, the desktop and the controls as soon as a request
  // arrives.
  server_ = std::make_unique<testing::BridgeHttpServer>(
      *bridge_, testing::BridgeHttpHooks{
                    .route = [this](const testing::HttpRequest& request,
                                    const testing::HttpConnection& connection) { return route(request, connection); },
                    .before_invoke =
                        [this](const lib::PageMessage& message, const testing::HttpConnection& connection) {
                          // A foreign page's message goes on to the bridge, which drops it.
                          if (!message.page_uri.starts_with(lib::kEmbeddedOrigin)) {
                            return std::optional<commands::CommandResult>();
                          }
                          return controls_.before_invoke(message, connection.stop_token());
                        }});
}

E2eHost::~E2eHost() {
  // Closing the hub ends the loops in stream_events, so open streams don't hold up the server's
  // end. The rest goes in reverse order of building, as the server uses the bridge and the bridge
  // uses the desktop's host.
  hub_.close();
  server_.reset();
  bridge_.reset();
  desktop_.reset();
  context_.reset();
}

bool E2eHost::route(const testing::HttpRequest& request, const testing::HttpConnection& connection) {
  const std::string path = request.path.substr(0, request.path.find('?'));
  if (request.method == "GET" && path == "/__events") {
    stream_events(connection);
    return true;
  }
  constexpr std::string_view kControls = "/__test/";
  if (!path.starts_with(kControls)) return false;
  // With the query already cut off, a POST to /__test/fail?x=1 becomes "POST fail", the form
  // control compares.
  const std::string name = request.method + " " + path.substr(kControls.size());
  try {
    const Json body = request.body.empty() ? Json::object() : Json::parse(request.body);
    // Without the replace handler, dump throws on text that isn't valid UTF-8.
    connection.reply(200, "application/json", control(name, body).dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& error) {
    // A malformed body (nlohmann's parse error) or a missing key.
    connection.reply(400, "application/json", OrderedJson{{"error", error.what()}}.dump());
  }
  return true;
}

OrderedJson E2eHost::control(const std::string& name, const Json& body) {
  if (name == "GET calls") return controls_.calls();
  if (name == "POST fail" || name == "POST delay" || name == "POST answer") {
    // The required key is checked before the rule is set: error for fail, ms for delay, value for
    // answer. read_rule alone would accept a body with none of them.
    const std::string command = text_member(body, "command");
    (void)member(body, name == "POST fail" ? "error" : name == "POST delay" ? "ms" : "value");
    controls_.set_rule(command, read_rule(body));
    return nullptr;
  }
  if (name == "POST clear") {
    controls_.clear_rules();
    return nullptr;
  }
  if (name == "POST emit") {
    const auto event = app_event_named(text_member(body, "name"));
    if (!event) throw BadRequest("the core emits no event of that name");
    // Counted before the event goes out; 0 tells the test that no page was listening.
    const std::size_t streams = hub_.subscriber_count();
    (void)app_->emit_event(*event, body.value("payload", Json(nullptr)));
    return {{"streams", streams}};
  }
  if (name == "POST dialog") {
    builtins_.queue_answer(member(body, "answer"));
    return nullptr;
  }
  if (name == "GET dialog") return builtins_.requests();
  if (name == "GET opened") return opener_.calls();
  if (name == "GET notifications") return app_->notifications();
  if (name == "POST seed") {
    auto seeded = apply_seed({desktop_->host(), home()}, body);
    if (!seeded) throw BadRequest(seeded.error());
    return *seeded;
  }
  throw BadRequest("no test control " + name);
}

void E2eHost::stream_events(const testing::HttpConnection& connection) {
  // Subscribing before the first write means that an event emitted once the browser sees the
  // stream open isn't missed.
  auto subscription = hub_.subscribe();
  // The first comment tells the browser the stream is open at once.
  bool open = connection.write(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n\r\n"
      ": open\n\n");
  while (open && !subscription->closed() && !connection.stop_token().stop_requested()) {
    const auto events = subscription->next(kKeepAliveEvery, connection.stop_token());
    // An empty wait still writes, so that a page gone away is noticed.
    if (events.empty()) open = connection.write(": keep-alive\n\n");
    for (const auto& event : events) {
      // A blank line ends each event in this format. The break leaves only the inner loop; the
      // false in open then ends the outer one.
      if (!(open = connection.write("data: " + event + "\n\n"))) break;
    }
  }
  hub_.unsubscribe(subscription);
}

}  // namespace tolvaren::e2e
