// The update download: the package streamed into a private folder under a
// fresh name, its SHA-256 digest proved on what reached the disk, and only
// then renamed into place and handed to the desktop's opener.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "commands/update_internal.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/app_paths.h"
#include "platform_base/file_system.h"
#include "platform_base/pinned_folder.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {
namespace {

constexpr std::string_view kAction = "update_download_and_open";
constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::size_t kReadBackChunk = 8192;

tl::unexpected<std::string> answer_error(std::string text, const Json& context) {
  return detail::logged_failure(kAction, std::move(text), context);
}

bool is_version_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '+' || c == '_';
}

std::string_view extension_for(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"deb", "deb"}, {"rpm", "rpm"},  {"dmg", "dmg"},           {"app", "app"},
      {"msi", "msi"}, {"nsis", "exe"}, {"appimage", "AppImage"},
  };
  for (const auto& [name, extension] : kExtensions) {
    if (name == format) return extension;
  }
  return "bin";
}

// The address as a URL parser reads it: without the control characters and
// spaces around it, and without tabs and line breaks inside.
std::string as_parsed_url(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// A download being written: a fresh owner-only file in the pinned private
// folder, removed when it goes away unless it was given its final name.
class PartialDownload {
 public:
  PartialDownload(platform::PinnedFolder folder, platform::BeneathPath entry, platform::UniqueFd fd)
      : folder_(std::move(folder)), entry_(std::move(entry)), fd_(std::move(fd)) {}
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  ~PartialDownload() {
    if (!placed_) platform::unlink_beneath(entry_);
  }

  const platform::PinnedFolder& folder() const { return folder_; }
  const platform::UniqueFd& fd() const { return fd_; }

  // Renames the file to `name`, replacing an earlier download of that name,
  // and makes sure the name then holds this very file.
  Result<std::filesystem::path, std::string> place_as(const std::string& name) {
    auto target = folder_.beneath(name);
    if (!target) return fail(target.error().message());
    if (const auto error = platform::rename_beneath(entry_, *target, true)) return fail(error.message());
    placed_ = true;
    if (!platform::is_same_file(*target, fd_)) return fail(std::string("the file was replaced before it was opened"));
    return folder_.path() / name;
  }

 private:
  platform::PinnedFolder folder_;
  platform::BeneathPath entry_;
  platform::UniqueFd fd_;
  bool placed_ = false;
};

// The private download folder, pinned, with a fresh file for `file_name`.
Result<std::unique_ptr<PartialDownload>, std::string> start_download_file(const UpdateService& service,
                                                                          const std::string& file_name) {
  const auto prepare_failed = [](std::string_view reason) {
    return fmt::format("Could not prepare update download directory: {}", reason);
  };
  if (!service.download_folder) return fail(prepare_failed("no home folder"));
  if (auto created = platform::create_private_folder(*service.download_folder); !created) {
    return fail(prepare_failed(created.error().message()));
  }
  auto folder = platform::PinnedFolder::open(*service.download_folder);
  if (!folder) return fail(prepare_failed(folder.error().message()));
  if (const auto error = folder->make_private()) return fail(prepare_failed(error.message()));

  // A name of its own per download, so two downloads never write one file.
  auto entry = folder->beneath(fmt::format(".{}.{}.part", file_name, new_uuid_v4()));
  if (!entry) return fail(fmt::format("Could not create update download file: {}", entry.error().message()));
  auto fd = platform::create_new_file_beneath(*entry);
  if (!fd) return fail(fmt::format("Could not create update download file: {}", fd.error().message()));
  return std::make_unique<PartialDownload>(std::move(*folder), std::move(*entry), std::move(*fd));
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

// Runs the request with the retry rule and streams a successful body into
// `fd`; the status, or the answer's text (after its error line where one is
// written).
Result<int, std::string> fetch_into(const net::HttpsClient& client, const UpdateService& service,
                                    const UpdateAsset& asset, const platform::UniqueFd& fd) {
  const net::HttpsRequest request{.url = as_parsed_url(asset.url), .max_body_bytes = service.max_download_bytes};
  auto response = detail::fetch_with_retry(client, request, [&fd](int status) -> std::optional<net::BodySink> {
    if (!is_success_status(status)) return std::nullopt;
    return [&fd](std::string_view chunk) -> Result<void, std::string> {
      if (auto written = platform::write_all(fd.get(), chunk); !written) return fail(written.error().message());
      return {};
    };
  });
  if (!response)
    return answer_error(fmt::format("Failed to download update asset: {}", response.error()), Json::object());
  const int status = response->status;
  if (!is_success_status(status)) {
    return answer_error(fmt::format("Update download failed with http {}.", status), Json{{"httpStatus", status}});
  }
  if (const auto& failure = response->body_failure) {
    if (failure->kind == net::BodyFailureKind::Sink) {
      return fail(fmt::format("Could not write update download file: {}", failure->message));
    }
    return answer_error(fmt::format("Failed to read downloaded update asset: {}", failure->message),
                        Json{{"httpStatus", status}});
  }
  return status;
}

// The SHA-256 digest, in lower-case hexadecimal, of what the descriptor's
// file holds on disk, read from its start.
Result<std::string, std::string> sha256_of_file(const platform::UniqueFd& fd) {
  const auto read_failed = [](std::string_view reason) {
    return fmt::format("Could not read downloaded update: {}", reason);
  };
  if (auto rewound = platform::rewind_file(fd); !rewound) return fail(read_failed(rewound.error().message()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(read_failed("SHA-256 is not available"));
  }
  std::array<char, kReadBackChunk> buffer{};
  for (;;) {
    auto n = platform::read_some(fd, buffer);
    if (!n) return fail(read_failed(n.error().message()));
    if (*n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), *n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string expected_digest(std::string_view sha256) {
  std::string out(trim_unicode_space(sha256));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

std::string update_download_file_name(const std::optional<std::string>& latest_version, const UpdateAsset& asset) {
  const bool usable = latest_version && !latest_version->empty() &&
                      std::all_of(latest_version->begin(), latest_version->end(), is_version_character);
  return fmt::format("tolvaren-{}-{}.{}", kUpdatePlatform, usable ? *latest_version : "latest",
                     extension_for(asset.format));
}

CommandResult update_download_and_open(const UpdateService& service, const UpdateAsset& asset,
                                       const std::optional<std::string>& latest_version) {
  telemetry::log_action_start(kAction, Json{{"format", asset.format},
                                            {"latestVersion", latest_version ? Json(*latest_version) : Json(nullptr)},
                                            {"platform", asset.platform},
                                            {"url", asset.url}});
  const std::string_view url = trim_unicode_space(asset.url);
  if (url.empty() || trim_unicode_space(asset.sha256).empty()) {
    return answer_error("Update asset is missing a download URL or SHA-256 checksum.", Json::object());
  }
  if (!url.starts_with(kHttpsPrefix)) return answer_error("Update download URL must use HTTPS.", Json::object());
  auto client = detail::build_update_client(service, service.download_time_limit);
  if (!client) return answer_error(std::move(client.error()), Json::object());

  // The folder and the file come first, so the body goes straight to disk.
  const std::string file_name = update_download_file_name(latest_version, asset);
  auto download = start_download_file(service, file_name);
  if (!download) return fail(std::move(download.error()));
  const platform::UniqueFd& fd = (*download)->fd();

  auto status = fetch_into(*client, service, asset, fd);
  if (!status) return fail(std::move(status.error()));

  auto actual = sha256_of_file(fd);
  if (!actual) return fail(std::move(actual.error()));
  const std::string expected = expected_digest(asset.sha256);
  if (*actual != expected) {
    download->reset();  // removes the file before the answer
    return answer_error("Update download checksum mismatch.",
                        Json{{"actualSha256", *actual}, {"expectedSha256", expected}});
  }

  auto path = (*download)->place_as(file_name);
  if (!path) return fail(fmt::format("Could not create update download file: {}", path.error()));
  if (auto opened = service.open(path->string()); !opened) {
    return answer_error(std::move(opened.error()), Json{{"path", path->string()}});
  }
  telemetry::log_action_success(kAction, Json{{"httpStatus", *status}, {"path", path->string()}});
  return OrderedJson(nullptr);
}

}  // namespace tolvaren::commands
