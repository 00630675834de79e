#include "auth_session/auth_session.h"

#include <algorithm>
#include <optional>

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

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && starts_with_ignoring_case(text, lower);
}

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an address's authority ("host" or "host:port"); none for an
// authority with user info ("localhost:80@evil.example" is evil.example's) or
// a backslash, a port that is not a number, or an empty host.
std::optional<std::string_view> host_of(std::string_view authority) {
  if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
  const auto colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos && !is_port(authority.substr(colon + 1))) return std::nullopt;
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

bool is_openable_sign_in_address(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  const bool https = starts_with_ignoring_case(url, kHttps);
  if (!https && !starts_with_ignoring_case(url, kHttp)) return false;
  // Judged on the parsed host. Browsers differ on a backslash (an end of the
  // host or a character of the user info), so an authority with one is refused.
  const std::string_view rest = url.substr(https ? kHttps.size() : kHttp.size());
  const auto host = host_of(rest.substr(0, rest.find_first_of("/?#")));
  if (!host) return false;
  return https || equals_ignoring_case(*host, "127.0.0.1") || equals_ignoring_case(*host, "localhost");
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
