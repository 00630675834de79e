/*
 * Sets up libcurl behind a once flag and builds failure messages from curl's own text plus the
 * operating system's reason.
 */
#include "net/curl_support.h"

#include <cstring>
#include <mutex>

namespace tolvaren::net {

Result<void, std::string> ensure_curl_initialised() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(std::string("libcurl could not be initialised: ") + curl_easy_strerror(rc));
  return {};
}

std::string curl_failure_text(CURL* handle, CURLcode rc, const char* error_buffer) {
  // The caller must pass a zeroed or filled buffer, since its first byte alone decides whether it
  // is used.
  std::string message = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  long os_errno = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    message += " (" + std::string(std::strerror(static_cast<int>(os_errno))) + ")";
  }
  return message;
}

}  // namespace tolvaren::net
