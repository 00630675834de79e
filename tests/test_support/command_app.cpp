/*
 * Wires the application's command path over the sync fixture and registers its parts as managed
 * state of one command host. Construction runs from secrets and security through the rclone
 * supervisor and its client to the orchestrator, then the host, whose task runner the watcher and
 * the pair runs need. Tests enter through the client, built last. Teardown reverses the end of
 * that order explicitly, because running tasks may still use the members declared above.
 */
#include "test_support/command_app.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

#include "db/pool.h"
#include "sidecar/rc_client.h"
#include "sidecar/rclone_binary.h"
#include "test_support/memory_credential_store.h"

namespace tolvaren::testing {

namespace {
// Quick readiness checks, for as long as a loaded machine may need.
sidecar::SidecarTimings quick_timings() {
  using namespace std::chrono_literals;
  // 200 attempts 50 ms apart allow about 10 seconds for rclone to become ready.
  return {.readiness_interval = 50ms, .readiness_attempts = 200, .stop_wait = 5000ms, .force_stop_wait = 2000ms};
}
}  // namespace

// The base is built first, so `rclone()` can already name its config file here, and both variables
// are set before the body creates the supervisor.
CommandApp::CommandApp(CommandAppOptions options)
    : SyncFixture(options.sync),
      rclone_env_(sidecar::kRclonePathVariable, test_rclone_program()),
      config_env_("RCLONE_CONFIG", rclone().config_file().string()) {
  secrets_ = std::make_unique<secrets::AppSecrets>(std::make_shared<MemoryCredentialStore>());
  security_ = std::make_shared<sidecar::ConfigSecurity>(*secrets_);
  if (auto done = security_->init(app_dir_.path()); !done) throw std::runtime_error(done.error());

  const std::string user = "rc-user";
  const std::string pass = "rc-pass-" + std::to_string(::getpid());
  const std::uint16_t port = free_loopback_port();
  // The sidecar and the application's client share one channel, as in the application.
  const sidecar::RcChannel channel = sidecar::make_rc_channel();
  sidecar_ = std::make_shared<commands::SharedSidecar>(user, pass, rclone().config_file(), store().pool(), port,
                                                       *security_, channel, quick_timings());
  // Taken from the supervisor itself, so client and server cannot be given different channels.
  app_rc_ = std::make_shared<sidecar::RcClient>(sidecar_->read()->channel());
  // One cache for both the orchestrator and the watcher, so the two work from the same ignore
  // rules.
  auto ignore_cache = std::make_shared<sync_engine::IgnoreRuleCache>();
  orchestrator_shared_ = std::make_shared<commands::SharedOrchestrator>(
      store().pool(), app_rc_, store().folder() / ".tolvaren-trash", tray_, [] { return false; },
      platform::free_space_for_path, ignore_cache, orchestrator().keep_awake());

  context_ = std::make_unique<lib::CommandHost>();
  auto watcher = automation::FileWatcher::create(
      {.db = store().pool(), .app = app_, .tasks = context_->tasks, .ignore_cache = ignore_cache});
  if (!watcher) throw std::runtime_error(watcher.error());
  watcher_ = std::move(*watcher);
  runs_ = std::make_shared<automation::PairRuns>(automation::PairRunsParts{
      .db = store().pool(), .watcher = watcher_, .tasks = context_->tasks, .schedule = scheduler_state_});
  auto& states = context_->states;
  states.manage(store().pool());
  states.manage(app_rc_);
  states.manage(sidecar_);
  // Only the registration is optional: the orchestrator exists either way, and
  // `shared_orchestrator()` stays usable.
  if (options.register_orchestrator) states.manage(orchestrator_shared_);
  states.manage(runs_);
  states.manage(watchdog_timers_);
  states.manage(scheduler_state_);
  // Must stay the same folder as the one given to the orchestrator above.
  states.manage(std::make_shared<commands::TrashRoot>(commands::TrashRoot{store().folder() / ".tolvaren-trash"}));
  states.manage(save_dialog_choices_);
  states.manage(security_);
  launch_at_login_ = std::make_shared<platform::LaunchAtLogin>(
      app_dir_ / "config" / "autostart" / "tolvaren.desktop", app_dir_ / "bin" / "tolvaren",
      std::vector<std::string>{std::string(platform::kMinimizedArgument)});
  states.manage(launch_at_login_);
  client_ = std::make_unique<CommandClient>(*context_, app_);
}

CommandApp::~CommandApp() {
  // The client holds a reference to the host, so it goes before it.
  client_.reset();
  // Its timers hand work to the host's runtime, which goes next.
  runs_->stop();
  context_.reset();
}

void CommandApp::kill_rclone() {
  auto manager = sidecar_->write();
  const auto pid = manager->pid();
  if (!pid) throw std::runtime_error("rclone is not running");
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  // Sending the signal does not wait for the exit, so the supervisor's own view is polled every 10
  // ms, for at most 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager->is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("rclone survived SIGKILL");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tolvaren::testing
