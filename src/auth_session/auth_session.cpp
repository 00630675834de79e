#include "auth_session/auth_session.h"

#include "common/text.h"
#include "platform/opener.h"
#include "telemetry/logger.h"

namespace tolvaren::auth_session {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_loopback_host_start(std::string_view rest) {
  for (const std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!starts_with_ignoring_case(rest, host)) continue;
    const auto after = rest.substr(host.size());
    if (after.empty() || after.front() == ':' || after.front() == '/') return true;
  }
  return false;
}

}  // namespace

std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

bool is_openable_sign_in_address(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (starts_with_ignoring_case(url, kHttps)) return url.size() > kHttps.size();
  if (starts_with_ignoring_case(url, kHttp)) return is_loopback_host_start(url.substr(kHttp.size()));
  return false;
}

Result<void, std::string> open_auth_session_url(const std::string& url) {
  telemetry::info(kAuthSessionTarget, "open_auth_session_url: url={}", without_query(url));
  if (!is_openable_sign_in_address(url)) {
    return fail(std::string("Refusing to open a sign-in address that is not https or loopback: ") +
                std::string(without_query(url)));
  }
  return platform::open_with_desktop(url);
}

}  // namespace tolvaren::auth_session
