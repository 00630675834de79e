#pragma once
// Pieces of the remote-control client that only the module and its tests use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tolvaren::sidecar::detail {

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(int status);

// A reply body as written to the log while the debug-log flag is on: nothing of
// "config" methods, otherwise at most 1000 bytes (cut at a character boundary)
// followed by "... (truncated)".
std::string body_for_log(std::string_view method, std::string_view body);

// A reply body as it may appear in an error text or the log: rclone echoes the
// request under "input", so that echo gets the same redaction as the params.
// Any other body is returned as it stands.
std::string redact_echoed_input(std::string_view method, std::string_view body);

// What a failed call's body says, for an error text: rclone's own "error"
// text (the rest of its JSON reply, with the echoed request, stays in the
// log), else the body redacted as above.
std::string failure_text(std::string_view method, std::string_view body);

// Compact JSON with keys in ascending byte order; invalid UTF-8 is replaced
// rather than thrown about.
std::string compact_json(const Json& value);

// The first of the preferred hash types that both lists name (ASCII case
// ignored), spelled as in the preference list.
std::optional<std::string> pick_common_hash(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tolvaren::sidecar::detail
