#pragma once
// Secrets that travel inside ordinary texts: a remote path given as an rclone
// connection string (`remote,pass=p:dir`, `:sftp,host=h,pass=p:`), a password
// in an address (`sftp://user:pw@host`) and the query of a web address (a
// signature `?sig=`, an OAuth `state` or `code`). Every text that leaves the
// process for a log (the log lines, the activity entries) goes through
// `redact_secrets`, so no caller has to remember each form.
#include <string>
#include <string_view>

namespace tolvaren {

// The value a secret is replaced with.
inline constexpr std::string_view kRedacted = "<redacted>";

// Whether a parameter or key of this name holds a secret: its ASCII lower
// case contains "pass", "token", "secret", "key", "credential" or "auth".
bool is_secret_name(std::string_view name);

// `text` with, in order:
// - in each connection string that starts the text or follows white space or
//   a quote, the value of every secret-named parameter replaced
//   (":sftp,host=h,pass=<redacted>:dir"); a path after the remote's colon is
//   not a parameter ("gdrive:a,pass=b" stays);
// - in each web address (`scheme://...`), the password of its user info and
//   every value of its query and fragment replaced
//   ("https://u:<redacted>@h/p?sig=<redacted>&se=<redacted>").
// Anything else is returned as it stands. Never fails.
std::string redact_secrets(std::string_view text);

}  // namespace tolvaren
