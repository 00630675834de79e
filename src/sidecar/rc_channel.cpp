#include "sidecar/rc_channel.h"

namespace tolvaren::sidecar {

RcChannel make_rc_channel(std::shared_ptr<HttpTransport> transport) {
  return {transport ? std::move(transport) : make_curl_transport(), std::make_shared<RequestCounter>()};
}

}  // namespace tolvaren::sidecar
