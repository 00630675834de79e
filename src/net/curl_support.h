#pragma once
// What every user of libcurl in the application shares: the process-wide
// set-up, done once, and the text of a failed transfer.
#include <curl/curl.h>

#include <string>

#include "common/result.h"

namespace tolvaren::net {

// Runs curl_global_init once for the whole process; later calls give the
// first call's outcome. Fails with "libcurl could not be initialised: {}".
Result<void, std::string> ensure_curl_initialised();

// libcurl's text for the failed transfer on `handle` (the error buffer when
// it was filled), followed by the system's reason ("Connection refused"),
// which curl leaves out.
std::string curl_failure_text(CURL* handle, CURLcode rc, const char* error_buffer);

}  // namespace tolvaren::net
