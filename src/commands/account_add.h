#pragma once
// Adding a cloud account: one rclone remote plus one accounts row. The
// provider the user chose maps to an rclone backend and its fixed parameters;
// the remote gets a name that neither rclone nor another account uses; key and
// password providers are created through the remote-control server, OAuth
// providers through rclone's sign-in (oauth_sign_in.h).
//
// What the page sends reaches rclone only as JSON values: remote names and
// parameter keys are checked first, so none of them can act as an option of
// an rclone command. A remote created for an add that then fails is deleted
// again, so a failed add leaves nothing behind.
//
// Log target "tolvaren_lib::commands::accounts"; provider parameters (keys,
// passwords) are never logged.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_env.h"
#include "commands/oauth_sign_in.h"
#include "db/accounts.h"
#include "db/pool.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_client.h"

namespace tolvaren::commands {

struct AccountToAdd {
  std::string provider;            // a provider id, e.g. "s3", "drive", "wasabi"
  std::string name;                // the display name, stored as sent
  std::string rclone_remote_name;  // the wished remote name
  std::map<std::string, std::string> provider_params{};
};

// The stored account, or the text the user sees ("Unsupported provider: {}",
// "Failed to configure remote: {}", ...).
Result<db::Account, std::string> add_account(const db::DbPool& db, const sidecar::RcClient& rc,
                                             const sidecar::ConfigSecurity& security, const AccountToAdd& account,
                                             const OAuthSettings& oauth = {});

// The account over remote `account.rclone_remote_name` as it already stands
// in rclone's configuration, when that remote is of the provider's rclone
// type (and, for an S3-compatible service, of its S3 provider); nothing is
// created, and the remote goes with the account when it is removed. Fails
// with "Unsupported provider: {}", "No rclone remote named '{}'", "Remote '{}'
// is a {} remote, which the provider {} cannot use", "Remote '{}' already
// belongs to account '{}'", or the store's text.
Result<db::Account, std::string> attach_account(const db::DbPool& db, const sidecar::RcClient& rc,
                                                const AccountToAdd& account);

// For a provider whose remote is made from settings the user types (keys, a
// host, a password) rather than a sign-in, the rclone type of that remote;
// none for a sign-in provider and an unknown one.
std::optional<std::string_view> settings_remote_type(std::string_view provider);

// `add_account` with its action lines and "activity:changed", for the page:
// the wished remote name is the one the page makes of an account name
// (lower-case letters and digits, words joined by single hyphens), and any
// other is refused with "Invalid remote name '{}': ...". The sign-in's
// limits and the Graph address are those of `oauth` when set-up registered
// them, else the defaults.
CommandResult account_add(const CommandEnv& env, std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc,
                          std::shared_ptr<sidecar::ConfigSecurity> security, const std::string& provider,
                          const std::string& name, const std::string& rclone_remote_name,
                          const std::optional<std::map<std::string, std::string>>& provider_params,
                          std::shared_ptr<OAuthSettings> oauth = nullptr);

// None when rclone would take `name` as a remote name and no command line
// could read it as an option; else the reason.
std::optional<std::string> invalid_remote_name(std::string_view name);

}  // namespace tolvaren::commands
