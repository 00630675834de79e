#pragma once
// The application's shared services, built once by `main` and handed down.
// Each module below takes only the members it needs, as constructor or
// function parameters; none of them reaches up for the context, and none
// keeps a process-wide instance of its own. Tests build the services they
// need themselves, or a context of their own over fakes.
//
// Not copyable or movable: members refer to one another (the metered monitor
// asks the bus, the configuration security the app secrets).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app_events/tray_status.h"
#include "automation/metered_pause.h"
#include "db/pool.h"
#include "platform/free_space.h"
#include "platform/network.h"
#include "platform/power.h"
#include "platform/system_bus.h"
#include "runtime/rw_locked.h"
#include "secrets/app_secrets.h"
#include "secrets/credential_store.h"
#include "sidecar/config_security.h"
#include "sidecar/http_transport.h"
#include "sidecar/rc_channel.h"
#include "sidecar/rc_client.h"
#include "sync_engine/core/orchestrator.h"
#include "sync_engine/planning/ignore_rules.h"

namespace tolvaren::app {

// What the context is built over; each part left empty is the real one.
struct AppContextParts {
  std::shared_ptr<platform::SystemBus> system_bus;             // the system bus
  std::filesystem::path sys_root = "/sys";                     // where the battery is read
  std::shared_ptr<secrets::CredentialStore> credential_store;  // the Secret Service
  std::shared_ptr<sidecar::HttpTransport> transport;           // libcurl
  platform::FreeSpaceProbe free_space;                         // statvfs
};

class AppContext {
 public:
  // Connects to nothing yet: the bus and the credential store are asked only
  // when a member is used. Ends the process with a message when libcurl
  // cannot be initialised, as nothing can reach rclone without it.
  explicit AppContext(AppContextParts parts = {});
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // --- The machine.
  const std::shared_ptr<platform::SystemBus> system_bus;
  platform::BatteryMonitor battery;
  platform::MeteredConnectionMonitor metered_connection;
  const platform::FreeSpaceProbe free_space;

  // --- Secrets and rclone.
  secrets::AppSecrets secrets;
  sidecar::ConfigSecurity config_security;
  // Shared by every remote-control client of the application, so their
  // requests are numbered as one sequence over one connection pool.
  const sidecar::RcChannel rc_channel;

  // --- Syncing.
  const std::shared_ptr<sync_engine::IgnoreRuleCache> ignore_rules;
  automation::MeteredPauseRule metered_pause;

  // The metered-pause rule over this context's monitor; what the watcher's and
  // the scheduler's automatic syncs ask before they start one.
  bool check_metered_pause(const db::DbPool& db);

  // A client of the `rclone rcd` at `port` over this context's channel.
  std::shared_ptr<sidecar::RcClient> make_rc_client(std::uint16_t port, std::string user, std::string password) const;

  // The engine over this context's battery monitor, free-space probe and
  // ignore-rule cache. `tray` may be null (the command line).
  std::shared_ptr<sync_engine::Orchestrator> make_orchestrator(std::shared_ptr<db::DbPool> db,
                                                               std::shared_ptr<sidecar::RcClient> rc,
                                                               std::filesystem::path trash_root,
                                                               std::shared_ptr<app_events::TrayStatus> tray);
  // The same engine behind the read/write lock under which the desktop
  // application's commands and automatic syncs share it.
  std::shared_ptr<runtime::RwLocked<sync_engine::Orchestrator>> make_shared_orchestrator(
      std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc, std::filesystem::path trash_root,
      std::shared_ptr<app_events::TrayStatus> tray);
};

}  // namespace tolvaren::app
