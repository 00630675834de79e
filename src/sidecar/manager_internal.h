#pragma once
#include <string_view>

#include "platform_base/unique_fd.h"

namespace tolvaren::sidecar::detail {

inline constexpr std::string_view kActivityTarget = "rclone_activity";

// Reads rclone's error output to its end, line by line (the line end and a
// "\r" before it removed, a last line without one included), and logs each
// line as "[rclone] {}" at info under "rclone_activity" while the debug-log
// flag is on; otherwise the line is dropped, so the pipe never fills. Bytes
// that are not UTF-8 are replaced, never a reason to stop reading. Blocks
// until the writer closes its end or reading fails.
void echo_rclone_stderr(platform::UniqueFd stream);

}  // namespace tolvaren::sidecar::detail
