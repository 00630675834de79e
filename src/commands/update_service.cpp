/*
 * Fills in the default update settings; `download_folder` is assigned only when the platform
 * reports a cache folder, which start_download_file checks.
 */
#include "commands/update.h"
#include "common/version.h"
#include "platform/app_paths.h"

namespace tolvaren::commands {

UpdateService default_update_service() {
  UpdateService service{.base_url = TOLVAREN_UPDATE_BASE_URL, .version = std::string(kAppVersion)};
  if (auto cache = platform::user_cache_folder()) service.download_folder = *cache / "tolvaren-updates";
  return service;
}

}  // namespace tolvaren::commands
