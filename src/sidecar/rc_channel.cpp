/*
 * Builds a channel, substituting a curl transport for a null one and leaving its `address` null
 * for others to set.
 */
#include "sidecar/rc_channel.h"

namespace tolvaren::sidecar {

RcChannel make_rc_channel(std::shared_ptr<HttpTransport> transport, RcloneCommandSource rclone_command) {
  return {transport ? std::move(transport) : make_curl_transport(), std::make_shared<RequestCounter>(),
          std::move(rclone_command)};
}

}  // namespace tolvaren::sidecar
