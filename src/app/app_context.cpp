/*
 * Builds the services the application shares and wires them into rclone clients and sync engines.
 * Parts the caller supplies are moved in and empty ones get the platform's own, so a context over
 * fakes is built along the same path. The engines made here call back into the context for the
 * battery state, so it must outlive them.
 */
#include "app/app_context.h"

#include "sidecar/manager.h"

namespace tolvaren::app {

// Members are initialised in the order the class declares them, not the order of this list. The
// metered monitor needs the bus, the configuration security the secrets, and the channel's command
// source the configuration security, so reordering the declarations could pass on an object that
// is not built yet.
AppContext::AppContext(AppContextParts parts)
    : system_bus(parts.system_bus ? std::move(parts.system_bus) : platform::make_system_bus()),
      battery(std::move(parts.sys_root)),
      metered_connection(*system_bus),
      free_space(parts.free_space ? std::move(parts.free_space)
                                  : platform::FreeSpaceProbe(platform::free_space_for_path)),
      secrets(parts.credential_store ? std::move(parts.credential_store) : secrets::make_platform_credential_store()),
      config_security(secrets),
      // The desktop's server reads rclone's default config file (it is given
      // no path), and so do the listing rclones started beside it.
      rc_channel(sidecar::make_rc_channel(std::move(parts.transport),
                                          sidecar::listing_command_source(config_security, std::nullopt))),
      ignore_rules(std::make_shared<sync_engine::IgnoreRuleCache>()) {}

bool AppContext::check_metered_pause(const db::DbPool& db) {
  return metered_pause.check(db, [this] { return metered_connection.is_metered_connection(); });
}

std::shared_ptr<sidecar::RcClient> AppContext::make_rc_client(std::uint16_t port, std::string user,
                                                              std::string password) const {
  return std::make_shared<sidecar::RcClient>(port, std::move(user), std::move(password), rc_channel);
}

std::shared_ptr<sync_engine::Orchestrator> AppContext::make_orchestrator(std::shared_ptr<db::DbPool> db,
                                                                         std::shared_ptr<sidecar::RcClient> rc,
                                                                         std::filesystem::path trash_root,
                                                                         std::shared_ptr<app_events::TrayStatus> tray) {
  // The battery lambda holds a bare `this`, while the sleep-guard lambda holds its own reference
  // to the bus and makes a new guard at each call.
  return std::make_shared<sync_engine::Orchestrator>(
      std::move(db), std::move(rc), std::move(trash_root), std::move(tray), [this] { return battery.is_on_battery(); },
      free_space, ignore_rules, [bus = system_bus] { return platform::SleepGuard(*bus); });
}

std::shared_ptr<runtime::RwLocked<sync_engine::Orchestrator>> AppContext::make_shared_orchestrator(
    std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc, std::filesystem::path trash_root,
    std::shared_ptr<app_events::TrayStatus> tray) {
  // Takes the same arguments as make_orchestrator, so a new engine dependency has to be added in
  // both places.
  return std::make_shared<runtime::RwLocked<sync_engine::Orchestrator>>(
      std::move(db), std::move(rc), std::move(trash_root), std::move(tray), [this] { return battery.is_on_battery(); },
      free_space, ignore_rules, [bus = system_bus] { return platform::SleepGuard(*bus); });
}

}  // namespace tolvaren::app
