#pragma once
// A listing made by an rclone of our own: `rclone lsjson` started beside the
// server, its standard output read into a `ListItemStream` as it is printed.
// Neither the server nor this process holds the listing whole, and the lister
// has Go threads of its own: its short system calls (one per entry) overlap
// with its Go work, which the server's single thread does one after the other.
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform_base/process.h"
#include "sidecar/rc_records.h"

namespace tolvaren::sidecar {

// Runs `command` (an rclone with its configuration: see
// `RcloneCommandSource`) with "lsjson" and `arguments` appended, and hands
// each item it prints to `on_item`, on the calling thread, before the listing
// has ended. Succeeds only when the output read whole as a listing, rclone
// exited with 0 and logged no error; the items handed over before a failure
// belong to no listing. On every way out, `on_item` throwing included, the
// process has ended and been reaped. Fails with "rclone lsjson could not be
// started: {}", "rclone lsjson printed no listing: {}" or "rclone lsjson
// failed ({status}): {its last error line}".
Result<void, std::string> run_listing_process(platform::ProcessCommand command,
                                              const std::vector<std::string>& arguments, MimeTypeKey mime_type,
                                              const std::function<void(ListItem&&)>& on_item);

// Sets the Go runtime's threads of `command` to `threads`, in place of any
// count it had.
void set_go_threads(platform::ProcessCommand& command, int threads);

}  // namespace tolvaren::sidecar
