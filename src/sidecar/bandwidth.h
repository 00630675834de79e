#pragma once
// The user's upload and download caps (settings `uploadLimitKBps` and
// `downloadLimitKBps`, KiB per second, 0 or less for none) applied to the
// running rclone server through "core/bwlimit".
#include <cstdint>
#include <string>

#include "db/pool.h"
#include "sidecar/rc_client.h"

namespace tolvaren::sidecar {

// rclone's rate text: "off" when neither is limited, else "{up}:{down}" where
// each side is "{n}Ki" for a limit above 0 and "off" otherwise ("100Ki:off").
std::string bandwidth_rate(std::int64_t upload_kbps, std::int64_t download_kbps);

// Reads both settings now (a missing, unreadable or non-numeric value counts
// as no limit), sends the rate and logs the outcome under
// "tolvaren_lib::sidecar::manager". Never fails; blocks for the one call.
// Calls from several threads run one after the other, so the last one to
// start leaves rclone with the values stored last.
void apply_bandwidth_limit(const db::DbPool& db, const RcClient& client);

}  // namespace tolvaren::sidecar
