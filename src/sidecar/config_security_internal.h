#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::sidecar::detail {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// Only the canonical padded form decodes: the length a multiple of 4, padding
// only at the end, and no stray bits in the last character.
std::optional<std::string> base64_decode(std::string_view text);

// The password a fallback file holds, from its whole content: none when the
// content is only white space; the decoded text when the trimmed content is
// canonical Base64 of UTF-8; else the trimmed content itself.
std::optional<std::string> fallback_file_password(std::string_view content);

// The output's last line, trimmed of white space (a final line end does not
// start another line): "" when there is none.
std::string last_line(std::string_view output);

// White space trimmed from both ends (ASCII space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view text);

// "tolvaren-{uuid}-{uuid}" with two fresh version-4 UUIDs.
std::string generate_password();

}  // namespace tolvaren::sidecar::detail
