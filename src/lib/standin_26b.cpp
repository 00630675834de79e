// STAND-IN until the front-end's assets and the shell's configuration land.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "lib/app_config.h"
#include "lib/embedded_assets.h"

namespace tolvaren {
// Compares whole paths, case included, so "index.html" without its slash is not found. The pointer
// leads into the caller's table and is valid only as long as that table's storage.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> table, std::string_view path) {
  for (const auto& file : table)
    if (file.path == path) return &file;
  return nullptr;
}
}  // namespace tolvaren

namespace tolvaren::lib {
namespace {
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tolvaren</title></head>"
    "<body><h1>Tolvaren</h1></body></html>";
// The size comes from the string view, so the literal's closing NUL is not part of the file. The
// cast cannot be evaluated at compile time, which is why the table is const and not constexpr.
const std::array<EmbeddedFile, 1> kTable{
    EmbeddedFile{"/index.html", {reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()}}};
}  // namespace

std::optional<ServedAsset> EmbeddedAssets::load(std::string_view path) const {
  const auto* file = find_embedded_file(table_, path);
  if (!file) return std::nullopt;
  // The suffix tests exclude one another, so their order does not matter; a path such as
  // "/logo.svg" would keep this general type.
  std::string_view mime = "application/octet-stream";
  if (path.ends_with(".html")) mime = "text/html";
  if (path.ends_with(".js")) mime = "text/javascript";
  if (path.ends_with(".css")) mime = "text/css";
  // The bytes are copied into a string, so the body does not depend on the table's storage.
  return ServedAsset{std::string(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()), mime};
}
EmbeddedAssets frontend_assets() { return EmbeddedAssets(kTable); }
ShellContext build_app_context(EmbeddedAssets assets) { return ShellContext{{}, assets}; }
std::string content_security_policy_header(const ShellContext&) {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset:; "
         "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";
}
Result<void, std::string> check_builtin_call(const ShellContext&, std::string_view operation,
                                             std::string_view window_label, bool from_embedded_page) {
  static constexpr std::array<std::string_view, 9> kOps{
      "event.listen",      "event.unlisten",           "notification.is_permission_granted",
      "opener.open_url",   "opener.open_path",         "opener.reveal_item_in_dir",
      "path.app_data_dir", "dialog.open",              "dialog.save"};
  // All three conditions must hold. "dialog.open" from a window other than "main", or from a page
  // that is not embedded, gets "Command dialog.open not allowed by ACL", the same text as an
  // unknown operation.
  if (std::find(kOps.begin(), kOps.end(), operation) != kOps.end() && window_label == "main" && from_embedded_page)
    return {};
  return fail(fmt::format("Command {} not allowed by ACL", operation));
}
bool opener_scope_allows(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(prefix)) return true;
  return false;
}
}  // namespace tolvaren::lib
