#pragma once
// STAND-IN until the shell's configuration lands: the agreed interface only.
#include <string>
#include <string_view>

#include "common/result.h"
#include "lib/embedded_assets.h"

namespace tolvaren::lib {
struct MainWindowRecord {
  std::string label = "main";
  std::string title = "Tolvaren";
  std::string entry = "index.html";
  int width = 1050;
  int height = 800;
};
struct ShellContext {
  MainWindowRecord main_window;
  EmbeddedAssets assets;
};
ShellContext build_app_context(EmbeddedAssets assets);
std::string content_security_policy_header(const ShellContext&);
Result<void, std::string> check_builtin_call(const ShellContext&, std::string_view operation,
                                             std::string_view window_label, bool from_embedded_page);
bool opener_scope_allows(std::string_view url);
}  // namespace tolvaren::lib
