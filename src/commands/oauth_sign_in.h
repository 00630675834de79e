#pragma once
// Creating an OAuth remote: rclone's own sign-in (`rclone authorize`) runs as a
// child, the sign-in page it prints is opened in the browser, and the token
// line it prints once the user has signed in is captured from its output.
// For OneDrive the drive is then looked up with that token. The remote is
// created through the remote-control server, so the token travels in a JSON
// body over loopback and never on a command line, where any local user could
// read it.
//
// The token is held in memory for the length of the call and never logged.
// Log target "tolvaren_lib::commands::accounts".
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_client.h"

namespace tolvaren::commands {

struct OAuthSettings {
  // How long the user has to sign in before the sign-in child is ended.
  std::chrono::milliseconds token_wait{std::chrono::minutes(5)};
  // How long the standard-error watcher is waited for once the child ended.
  std::chrono::milliseconds stderr_wait{std::chrono::seconds(2)};
  // Microsoft Graph, without a trailing slash.
  std::string graph_base_url = "https://graph.microsoft.com";
  std::chrono::milliseconds graph_timeout{std::chrono::seconds(30)};
};

// The drive pairs that a OneDrive remote is created with.
using DrivePairs = std::vector<std::pair<std::string, std::string>>;

// The address in a line of rclone's output: from its first "http://" (else its
// first "https://") to the next white space or the end; empty when none.
std::string_view find_sign_in_address(std::string_view line);

// Runs the sign-in and creates remote `name` of `type` with the token and
// `parameters`. Errors are the texts the user sees, e.g.
// "Could not extract token from OAuth response. Please try again.",
// "OAuth timed out after 5 minutes. Please try again.",
// "Failed to create remote: {}".
Result<void, std::string> authorize_and_create_remote(const sidecar::RcClient& rc,
                                                      const sidecar::ConfigSecurity& security, const std::string& name,
                                                      const std::string& type,
                                                      const std::map<std::string, std::string>& parameters,
                                                      const OAuthSettings& settings = {});

struct OneDriveDrive {
  std::string id;
  std::string type;
};

// Asks Microsoft Graph for the signed-in user's drive ("me/drive").
Result<OneDriveDrive, std::string> discover_onedrive_drive(const std::string& token_text,
                                                           const OAuthSettings& settings = {});

}  // namespace tolvaren::commands
