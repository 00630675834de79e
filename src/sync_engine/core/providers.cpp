#include "sync_engine/core/providers.h"

#include <algorithm>
#include <array>

namespace tolvaren::sync_engine {
namespace {

// The cloud drives count and limit requests per user; the object stores and
// SFTP servers set no rate quota a profile's limit would protect.
constexpr std::array<ProviderTraits, 14> kProviders = {{
    {"s3", "Amazon S3", false},
    {"b2", "Backblaze B2", false},
    {"box", "Box", true},
    {"mega", "Mega", true},
    {"sftp", "SFTP", false},
    {"drive", "Google Drive", true},
    {"pcloud", "pCloud", true},
    {"wasabi", "Wasabi", false},
    {"yandex", "Yandex Disk", true},
    {"dropbox", "Dropbox", true},
    {"onedrive", "OneDrive", true},
    {"azureblob", "Microsoft Azure Blob", false},
    {"protondrive", "Proton Drive", true},
    {"cloudflare-r2", "Cloudflare R2", false},
}};

}  // namespace

std::optional<ProviderTraits> find_provider(std::string_view id) {
  const auto it =
      std::find_if(kProviders.begin(), kProviders.end(), [&](const ProviderTraits& p) { return p.id == id; });
  if (it == kProviders.end()) return std::nullopt;
  return *it;
}

}  // namespace tolvaren::sync_engine
