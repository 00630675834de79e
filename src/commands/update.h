#pragma once
// The update commands: ask the update service whether a newer version exists
// (`update_check`), then fetch the chosen package, prove its SHA-256 digest
// and hand it to the desktop to install (`update_download_and_open`).
//
// Both block their caller (the dispatcher runs them as tasks), keep nothing
// between calls and write only action lines. Each call builds its own HTTPS
// client, so calls may run side by side.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_env.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/opener.h"

namespace tolvaren::commands {

// Opens a file with the program the desktop picks for it (the desktop's
// package installer for a package); the error text of a failure to start it.
using DesktopOpener = std::function<Result<void, std::string>(const std::string& target)>;

// Where the update service is and how the commands reach it: the managed
// state `update`. The application registers `default_update_service()`;
// tests point it at a loopback server with their own CA and short limits.
struct UpdateService {
  std::string base_url;                              // an https origin; the check's path is appended to it
  std::string version;                               // the running version, sent and put in the User-Agent
  std::optional<std::filesystem::path> ca_bundle{};  // none: the system's certificates
  std::chrono::milliseconds check_time_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds download_time_limit{std::chrono::seconds(300)};
  std::uint64_t max_check_bytes = 4ull << 20;
  std::uint64_t max_download_bytes = 512ull << 20;
  // Private to the user; none when there is no home folder to put it in.
  std::optional<std::filesystem::path> download_folder{};
  DesktopOpener open = platform::open_with_desktop;
};

// The build's service address and version and the download folder below the
// user's cache folder ("tolvaren-updates").
UpdateService default_update_service();

// What this build asks the service for.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateFormat = "deb";

// One downloadable package as the service describes it.
struct UpdateAsset {
  std::string platform;
  std::string format;
  std::string url;
  std::string sha256;  // hexadecimal, as the service wrote it
};

// Reads an asset object: all four keys required, each a string; unknown keys
// are ignored. The reader's message names "struct UpdateAsset".
Result<UpdateAsset, std::string> read_update_asset(const Json& value);
// {platform, format, url, sha256} in this order.
OrderedJson update_asset_json(const UpdateAsset& asset);

// The asset for this machine: the first that matches platform and format,
// else the first that matches the platform, else the first of all; none for
// an empty list. Texts are compared ignoring ASCII letter case.
std::optional<UpdateAsset> select_update_asset(const std::vector<UpdateAsset>& assets, std::string_view platform,
                                               std::string_view format);

// "tolvaren-linux-{version}.{ext}": the version when it is a non-empty text
// of ASCII letters, digits and ".-+_", else "latest"; the extension by the
// format, exactly ("deb", "rpm", "dmg", "app", "msi", "nsis" → "exe",
// "appimage" → "AppImage"), else "bin".
std::string update_download_file_name(const std::optional<std::string>& latest_version, const UpdateAsset& asset);

// Answers the `UpdateCheckResult` object, or one of the texts
// "Failed to build update client: {}", "Could not reach the update service: {}",
// "Update service returned invalid JSON: {}", "Update API failure (http {}): {}: {}",
// "Update API returned http {} without a data payload.",
// "Update API failure (http {}): no downloadable asset returned.".
CommandResult update_check(const UpdateService& service);

// Downloads `asset` into the private download folder, checks its digest and
// opens it; answers null once the opener has started. The file is written
// under a fresh name that nobody else can take, checked through the very
// descriptor that wrote it, and only then given its final name; a file that
// failed is removed. Texts: "Update asset is missing a download URL or SHA-256
// checksum.", "Update download URL must use HTTPS.", "Failed to build update
// client: {}", "Failed to download update asset: {}", "Update download failed
// with http {}.", "Failed to read downloaded update asset: {}", "Could not
// prepare update download directory: {}", "Could not create update download
// file: {}", "Could not write update download file: {}", "Could not read
// downloaded update: {}", "Update download checksum mismatch.", or the
// opener's own text.
CommandResult update_download_and_open(const UpdateService& service, const UpdateAsset& asset,
                                       const std::optional<std::string>& latest_version);

}  // namespace tolvaren::commands
