#pragma once
// What the two update commands share: the client they build and the one
// retry rule of their requests.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/update.h"
#include "net/https_client.h"

namespace tolvaren::commands::detail {

// The client with the User-Agent "Tolvaren/{version}" and the time limit per
// request; "Failed to build update client: {}" with the reason.
Result<net::HttpsClient, std::string> build_update_client(const UpdateService& service,
                                                          std::chrono::milliseconds time_limit);

// At most two attempts, the second at once. A first response whose status is
// 5xx, 429 or 408 is dropped unread and the request sent again; a first
// attempt that timed out, found no connection or broke before the head is
// sent again too. Every other outcome, and whatever the second attempt
// brings, ends the loop. `choose_body` decides where the body of the response
// that is kept goes. Fails with the last failure's text.
Result<net::HttpsResponse, std::string> fetch_with_retry(const net::HttpsClient& client,
                                                         const net::HttpsRequest& request,
                                                         const net::BodyChoice& choose_body);

// Writes the error line of `action` with `context` and gives `text` back as
// the failure that the command answers.
tl::unexpected<std::string> logged_failure(std::string_view action, std::string text, const Json& context);

}  // namespace tolvaren::commands::detail
