#pragma once
// The end-to-end host: the real application set up as the desktop does it,
// without a display, in a scratch home, with its page and its bridge served
// over loopback HTTP for a browser, and the controls a test drives it with.
// Test builds only: a port that reaches the dispatcher would let any local
// process run commands.
//
// Routes beside the bridge's own (the page's files, POST /__invoke):
//   GET  /__events              server-sent events, each `data` one
//                               {"name", "payload"} of every app event
//   GET  /__test/calls          [{"cmd", "args"}], every page message in order
//   POST /__test/fail           {command, error, times?}  answer {"error": error}
//   POST /__test/delay          {command, ms, times?}     hold the call back, then go on
//   POST /__test/answer         {command, value, times?}  answer {"ok": value}
//                               (each of the three also takes the others' keys:
//                               {command, ms, error} fails after the delay);
//                               a new rule replaces the command's rule;
//                               `times` absent: every later call
//   POST /__test/clear          drops every rule
//   POST /__test/emit           {name, payload?} an app event through the
//                               application handle (the core's listeners hear
//                               it too) -> {"streams": open event streams}
//   POST /__test/dialog         {answer} the next file dialog's answer (null:
//                               cancelled; the default once none is queued)
//   GET  /__test/dialog         every dialog request so far
//   GET  /__test/opened         the argument vector of every `xdg-open` call
//   GET  /__test/notifications  [{"title", "body"}] desktop notifications
//   POST /__test/seed           stored state, see seed.h -> what was stored
// Control answers are 200 with JSON, 400 {"error"} for a request they cannot take.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "e2e/event_stream.h"
#include "e2e/test_controls.h"
#include "lib/app_config.h"
#include "lib/bridge.h"
#include "lib/desktop_app.h"
#include "test_support/bridge_http_server.h"
#include "test_support/fake_opener.h"
#include "test_support/private_bus.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::e2e {

// The rclone remote of the scratch configuration: an `alias` onto `<home>/remote`.
inline constexpr const char* kAliasRemote = "e2e";

// HOME and the XDG folders in a fresh temporary folder for the object's life,
// with rclone's configuration holding the alias remote.
class ScratchHome {
 public:
  ScratchHome();
  const std::filesystem::path& home() const { return home_; }

 private:
  testing::TempDir root_{"tolvaren-e2e"};
  std::filesystem::path home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> environment_;
};

struct HostOptions {
  std::vector<std::string> seed_accounts;  // names; each over the alias remote
};

class E2eHost {
 public:
  // Runs set-up (rclone started, the watcher and the scheduler running) and
  // starts serving. Throws std::runtime_error with set-up's text on failure.
  explicit E2eHost(const HostOptions& options);
  // Ends the event streams and the server, then the application (rclone stopped).
  ~E2eHost();
  E2eHost(const E2eHost&) = delete;
  E2eHost& operator=(const E2eHost&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& home() const { return home_.home(); }

 private:
  bool route(const testing::HttpRequest& request, const testing::HttpConnection& connection);
  void stream_events(const testing::HttpConnection& connection);
  OrderedJson control(const std::string& name, const Json& body);

  ScratchHome home_;
  testing::FakeOpener opener_;
  testing::SecretServiceSession keyring_;
  EventHub hub_;
  std::shared_ptr<HostAppHandle> app_ = std::make_shared<HostAppHandle>(hub_);
  std::unique_ptr<app::AppContext> context_;
  std::unique_ptr<lib::DesktopApp> desktop_;
  lib::ShellContext shell_;
  HostBuiltins builtins_;
  lib::PageEventListeners listeners_;
  std::optional<lib::Bridge> bridge_;
  CommandControls controls_;
  std::unique_ptr<testing::BridgeHttpServer> server_;
};

}  // namespace tolvaren::e2e
