#pragma once
// Opening the sign-in pages that rclone prints while it waits for an OAuth
// sign-in, in the user's browser.
//
// The address comes from a child's output, so it is checked before anything
// runs: only https addresses, and plain http to this machine (rclone's own
// redirect page on 127.0.0.1), are opened, and through the opener's argument
// vector, so no character of it can become a command. The log shows the
// address without its query, which carries the sign-in's state.
//
// Log target "tolvaren_lib::auth_session". Thread-safe.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren::auth_session {

inline constexpr std::string_view kAuthSessionTarget = "tolvaren_lib::auth_session";

// True for "https://…" and for plain http whose host is 127.0.0.1 or
// localhost, judged on the parsed authority: a numeric port may follow the
// host, user info ("http://localhost:80@evil.example/") is refused; the scheme
// and host in any letter case.
bool is_openable_sign_in_address(std::string_view url);

// Hands the address to the desktop's browser without waiting for it. Errors:
// "Refusing to open a sign-in address that is not https or loopback: {}"
// (shown without its query), or the opener's own text.
Result<void, std::string> open_auth_session_url(const std::string& url);

// The address up to its first "?" or "#".
std::string_view without_query(std::string_view url);

}  // namespace tolvaren::auth_session
