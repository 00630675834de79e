/*
 * Turns a provider choice and its settings into an rclone remote plus an accounts row that names
 * it. `account_add` applies the page's strict name rule and hands over to `add_account`, which
 * looks the provider up in a fixed table, checks the input, picks a free name, creates the remote,
 * confirms that rclone lists it and stores the row last. `attach_account` shares the table and the
 * storing step, but takes a remote that already exists. Until the row is stored, the new remote
 * belongs to nobody, so the later failure paths delete it again.
 */
#include "commands/account_add.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "commands/account_activity.h"
#include "commands/accounts.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

namespace {

constexpr std::string_view kTarget = kCommandsAccountsTarget;

// Decides how `create_remote` makes the remote: through the daemon's create call with the typed
// settings, or through a browser sign-in. `settings_remote_type` reads it too, to tell providers
// with typed settings from sign-in ones.
enum class CreationRoad { RemoteControl, OAuth };

// One row of the provider table. `id` is what callers send and what the account stores, while
// `rclone_type` is the backend name given to rclone, so several ids can share one backend.
struct Provider {
  std::string_view id;
  std::string_view rclone_type;
  std::string_view fixed_key;  // empty when the provider has no fixed parameter
  std::string_view fixed_value;
  CreationRoad road;
  // The backend logs in when it connects (a server or a password account),
  // so one connection tells whether the typed credentials work. An object
  // store connects without a login, so a try there proves nothing.
  bool logs_in_at_connect = false;
};

// The three "s3" backends differ in `fixed_value` alone, which is what tells a "wasabi" remote
// from an "s3" one. Rows that leave out the last field get false and skip the login try. Keep the
// count equal to the rows: a larger count would add a blank row whose empty id matches an empty
// provider string.
constexpr std::array<Provider, 14> kProviders = {{
    {"b2", "b2", "", "", CreationRoad::RemoteControl, true},
    {"s3", "s3", "provider", "AWS", CreationRoad::RemoteControl},
    {"box", "box", "", "", CreationRoad::OAuth},
    {"mega", "mega", "", "", CreationRoad::RemoteControl, true},
    {"sftp", "sftp", "", "", CreationRoad::RemoteControl, true},
    {"drive", "drive", "scope", "drive", CreationRoad::OAuth},
    {"yandex", "yandex", "", "", CreationRoad::OAuth},
    {"pcloud", "pcloud", "", "", CreationRoad::OAuth},
    {"wasabi", "s3", "provider", "Wasabi", CreationRoad::RemoteControl},
    {"dropbox", "dropbox", "", "", CreationRoad::OAuth},
    {"onedrive", "onedrive", "config_type", "onedrive", CreationRoad::OAuth},
    {"azureblob", "azureblob", "", "", CreationRoad::RemoteControl},
    {"protondrive", "protondrive", "", "", CreationRoad::RemoteControl, true},
    {"cloudflare-r2", "s3", "provider", "Cloudflare", CreationRoad::RemoteControl},
}};

// Exact, case-sensitive match: "s3" is found, "S3" gives null. The pointer leads into the constant
// table, so it stays valid for the whole run and nobody frees it.
const Provider* find_provider(std::string_view id) {
  const auto it = std::find_if(kProviders.begin(), kProviders.end(), [&](const Provider& p) { return p.id == id; });
  return it == kProviders.end() ? nullptr : &*it;
}

// The accepted ids are read from the table in its order, so a new row shows up in this message by
// itself.
std::string unsupported_provider(std::string_view id) {
  std::string accepted;
  for (const Provider& provider : kProviders) {
    if (!accepted.empty()) accepted += ", ";
    accepted += provider.id;
  }
  return fmt::format("Unsupported provider: {} (accepted: {})", id, accepted);
}

// The stored row of a new account over `remote_name`, with its activity entry.
Result<db::Account, std::string> store_account(const db::DbPool& db, const AccountToAdd& account,
                                               const std::string& remote_name) {
  // Takes `remote_name` rather than `account.rclone_remote_name`: after a name clash the two
  // differ, and the row must point at the remote that exists.
  db::Account stored{.id = new_uuid_v4(),
                     .name = account.name,
                     .provider = account.provider,
                     .rclone_remote_name = remote_name,
                     .status = "idle",
                     .last_sync_at = std::nullopt,
                     .created_at = now_rfc3339()};
  if (auto inserted = db::insert_account(db, stored); !inserted) {
    telemetry::log_action_error("account_add", inserted.error().message(), Json{{"accountId", stored.id}});
    return fail(inserted.error().message());
  }
  // Recorded after the insert succeeded, so a refused row leaves no "Account added" entry.
  record_account_activity(
      db, "info", "account", stored.id, "Account added",
      fmt::format("Name: {}\nProvider: {}\nRemote: {}", account.name, account.provider, remote_name));
  return stored;
}

// The empty test is needed because `all_of` is true for an empty range. The ranges are spelled out
// to accept ASCII alone, whatever the locale.
bool is_parameter_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Appends a counter to the wished name, never to the previous candidate: with "work" and "work_1"
// taken, the loop tries "work", "work_1" and settles on "work_2". A page name cannot contain an
// underscore, so a numbered name never equals one that the page asks for.
std::string choose_remote_name(const std::string& wished, const std::set<std::string>& taken) {
  std::string candidate = wished;
  for (std::int32_t counter = 1; taken.contains(candidate); ++counter) {
    candidate = fmt::format("{}_{}", wished, counter);
  }
  return candidate;
}

// A set, because the callers ask only whether a name is present; rclone's order and any duplicates
// are dropped.
Result<std::set<std::string>, std::string> rclone_remote_names(const sidecar::RcClient& rc,
                                                               const sidecar::ConfigSecurity& security) {
  auto names = list_rclone_remotes(rc, security);
  if (!names) return fail(names.error());
  return std::set<std::string>(names->begin(), names->end());
}

// Deletes the remote that an add created before it failed; the add's own
// error is what the user sees, so this only logs.
void remove_created_remote(const sidecar::RcClient& rc, const sidecar::ConfigSecurity& security,
                           const std::string& name) {
  // The error text already begins with "Failed to delete rclone remote", so the warning reads as
  // one sentence.
  if (auto deleted = delete_rclone_remote(rc, security, name); !deleted) {
    telemetry::warn(kTarget, "{} after a failed add", deleted.error());
    return;
  }
  telemetry::info(kTarget, "Deleted remote '{}' after a failed add", name);
}

// rclone's own words for a failed call, without the status line of its reply
// and the name of its internal step ("NewFs"), which tell a user nothing.
std::string rclone_reason(const sidecar::RcError& error) {
  // The prefixes below are stripped from API replies alone; an error of another kind is passed on
  // whole.
  if (error.kind() != sidecar::RcError::Kind::Api) return error.message();
  std::string_view text = error.text();
  if (text.starts_with("HTTP ")) {
    // With "HTTP 500: NewFs: login refused", the colon is at 8, so 10 characters go here and 7
    // more below, leaving "login refused". Without a ": " the text stays as it is.
    if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  if (text.starts_with("NewFs: ")) text.remove_prefix(7);
  return std::string(text);
}

// Expects a name that is already checked and free. The sign-in road returns early, so the daemon
// check and the login try below apply to typed settings only.
Result<void, std::string> create_remote(const sidecar::RcClient& rc, const sidecar::ConfigSecurity& security,
                                        const Provider& provider, const std::string& name,
                                        const std::map<std::string, std::string>& parameters,
                                        const OAuthSettings& oauth) {
  const std::string type(provider.rclone_type);
  if (provider.road == CreationRoad::OAuth) {
    return authorize_and_create_remote(rc, security, name, type, parameters, oauth);
  }
  // Asked first so that a daemon that does not answer gets advice the user can follow, not a
  // transport error from the create call.
  if (!rc.noop()) {
    return fail(std::string("rclone remote-control daemon is not available. Restart Tolvaren and try again."));
  }
  if (auto created = rc.create_remote(name, type, parameters, sidecar::RcClient::Passwords::Typed); !created) {
    return fail(fmt::format("Failed to configure remote: {}", created.error().message()));
  }
  if (provider.logs_in_at_connect) {
    // Reading the remote's features connects it; a refused login shows now,
    // in the dialog, rather than as an account whose every sync fails.
    if (auto connected = rc.fsinfo_hashes(name + ":"); !connected) {
      // The remote is already in rclone's configuration here. Left there, it would keep its name
      // taken, and a second try with the right password would end up as "work_1" instead of
      // "work".
      remove_created_remote(rc, security, name);
      return fail(fmt::format("Failed to connect: {}", rclone_reason(connected.error())));
    }
  }
  return {};
}

// The page asks for lower-case words joined by single hyphens, so a remote
// name is never read as an option, a path or a connection string, and rclone
// takes it whatever the account is called.
bool is_page_remote_name(std::string_view name) {
  // `word_started` is true when the last character was a letter or digit. "my-drive" ends with it
  // true and passes; "-a" and "a--b" fail at a hyphen that follows no word; "a-" and the empty
  // name end with it false.
  bool word_started = false;
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word_started = true;
    } else if (c == '-' && word_started) {
      word_started = false;
    } else {
      return false;
    }
  }
  return word_started;
}

}  // namespace

// The reason is a fragment that completes "Invalid remote name '{}': ". This rule is wider than
// the page's: it also lets through capitals, inner spaces and non-ASCII letters for callers that
// use `add_account` directly.
std::optional<std::string> invalid_remote_name(std::string_view name) {
  // Must come first, since `front` and `back` below need a non-empty name.
  if (name.empty()) return "it is empty";
  if (!is_valid_utf8(name)) return "it is not valid text";
  if (name.front() == '-' || name.front() == ' ') return "it starts with - or a space";
  if (name.back() == ' ') return "it ends with a space";
  for (const char c : name) {
    // `char` may be signed, so without the cast a byte of a multi-byte character could compare as
    // negative and be refused. Such bytes can pass unexamined because the whole name was found to
    // be valid UTF-8 above. A colon or a slash is refused.
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '-' || c == '.' || c == '+' || c == '@' || c == ' ';
    if (!allowed) return "only letters, digits, spaces and _ - . + @ are allowed";
  }
  return std::nullopt;
}

// Everything that can be refused from the input alone is refused before rclone or the store is
// asked. After that the order is: gather taken names, create, verify, store.
Result<db::Account, std::string> add_account(const db::DbPool& db, const sidecar::RcClient& rc,
                                             const sidecar::ConfigSecurity& security, const AccountToAdd& account,
                                             const OAuthSettings& oauth) {
  const Provider* provider = find_provider(account.provider);
  if (provider == nullptr) return fail(unsupported_provider(account.provider));
  if (auto reason = invalid_remote_name(account.rclone_remote_name)) {
    return fail(fmt::format("Invalid remote name '{}': {}", account.rclone_remote_name, *reason));
  }
  for (const auto& [key, value] : account.provider_params) {
    if (!is_parameter_key(key)) {
      return fail(fmt::format("Invalid provider parameter '{}': names are letters, digits and _ only", key));
    }
  }

  auto parameters = account.provider_params;
  // `try_emplace` leaves a value the caller sent under the same key; the table's value fills in
  // only when the key is absent.
  if (!provider->fixed_key.empty()) parameters.try_emplace(std::string(provider->fixed_key), provider->fixed_value);

  // Names come from both sides because they can disagree: an account whose remote was deleted
  // outside the program still holds its name. Taking that name again would put two accounts on one
  // remote.
  auto accounts = db::list_accounts(db);
  if (!accounts) return fail(accounts.error().message());
  auto remotes = rclone_remote_names(rc, security);
  if (!remotes) return fail(fmt::format("Failed to list remotes: {}", remotes.error()));
  std::set<std::string> taken = std::move(*remotes);
  for (const auto& existing : *accounts) taken.insert(existing.rclone_remote_name);
  const std::string remote_name = choose_remote_name(account.rclone_remote_name, taken);
  telemetry::info(kTarget, "Using unique remote name: {}", remote_name);

  if (auto created = create_remote(rc, security, *provider, remote_name, parameters, oauth); !created) {
    return fail(created.error());
  }
  // rclone keeps opened backends in a cache, and one opened earlier under this name could carry
  // old settings. A failure here is logged and the add goes on.
  if (auto cleared = rc.clear_fs_cache(); !cleared) {
    telemetry::warn(kTarget, "Failed to clear fs cache: {}", cleared.error().message());
  }
  // The remote is looked for in a fresh listing, so that no account is stored over a remote that
  // rclone does not know.
  auto listed = rclone_remote_names(rc, security);
  if (!listed) {
    remove_created_remote(rc, security, remote_name);
    return fail(fmt::format("Failed to verify remote: {}", listed.error()));
  }
  if (!listed->contains(remote_name))
    return fail(std::string("Remote was not found after creation. Please try again."));

  auto stored = store_account(db, account, remote_name);
  // The cleanup does not change `stored`, so the caller gets the store's error, not the outcome of
  // the deletion.
  if (!stored) remove_created_remote(rc, security, remote_name);
  return stored;
}

// Creates nothing in rclone, so a failure needs no cleanup and must not delete the remote, which
// was there before the call.
Result<db::Account, std::string> attach_account(const db::DbPool& db, const sidecar::RcClient& rc,
                                                const AccountToAdd& account) {
  const Provider* provider = find_provider(account.provider);
  if (provider == nullptr) return fail(unsupported_provider(account.provider));
  const std::string& remote_name = account.rclone_remote_name;
  auto kind = rc.remote_kind(remote_name);
  if (!kind) return fail(fmt::format("Failed to read remote '{}': {}", remote_name, kind.error().message()));
  // Two levels: a failed result means that rclone could not be asked, an empty value that it has
  // no such remote.
  if (!*kind) return fail(fmt::format("No rclone remote named '{}'", remote_name));
  // The S3 provider is compared only for rows fixed by "provider". For "wasabi" the remote must
  // say "Wasabi"; for "drive", whose fixed key is "scope", the type alone decides.
  const bool same_provider = provider->fixed_key != "provider" || (*kind)->provider == provider->fixed_value;
  if ((*kind)->type != provider->rclone_type || !same_provider) {
    const std::string type = (*kind)->provider.empty() ? (*kind)->type : (*kind)->type + " " + (*kind)->provider;
    return fail(fmt::format("Remote '{}' is a {} remote, which the provider {} cannot use", remote_name, type,
                            account.provider));
  }
  auto accounts = db::list_accounts(db);
  if (!accounts) return fail(accounts.error().message());
  // One remote, one account: removing an account deletes its remote, which would break a second
  // account that used it.
  for (const db::Account& existing : *accounts) {
    if (existing.rclone_remote_name == remote_name) {
      return fail(fmt::format("Remote '{}' already belongs to account '{}'", remote_name, existing.name));
    }
  }
  return store_account(db, account, remote_name);
}

// "cloudflare-r2" gives "s3" and "drive" gives none. The view points at a literal of the table, so
// it does not depend on the argument's lifetime.
std::optional<std::string_view> settings_remote_type(std::string_view provider) {
  const Provider* found = find_provider(provider);
  if (found == nullptr || found->road != CreationRoad::RemoteControl) return std::nullopt;
  return found->rclone_type;
}

CommandResult account_add(const CommandEnv& env, std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc,
                          std::shared_ptr<sidecar::ConfigSecurity> security, const std::string& provider,
                          const std::string& name, const std::string& rclone_remote_name,
                          const std::optional<std::map<std::string, std::string>>& provider_params,
                          std::shared_ptr<OAuthSettings> oauth) {
  // The provider parameters are left out on purpose, as they can hold keys and passwords.
  telemetry::log_action_start("account_add",
                              Json{{"provider", provider}, {"name", name}, {"remote", rclone_remote_name}});
  if (!is_page_remote_name(rclone_remote_name)) {
    const std::string refusal =
        fmt::format("Invalid remote name '{}': use lower-case letters and digits, words joined by single hyphens",
                    rclone_remote_name);
    telemetry::log_action_error("account_add", refusal, Json::object());
    return fail(refusal);
  }
  const AccountToAdd request{provider, name, rclone_remote_name,
                             provider_params.value_or(decltype(AccountToAdd::provider_params){})};
  auto added = add_account(*db, *rc, *security, request, oauth ? *oauth : OAuthSettings{});
  if (!added) {
    telemetry::log_action_error("account_add", added.error(), Json::object());
    return fail(added.error());
  }
  if (env.app) (void)env.app->emit_event(app_events::AppEvent::ActivityChanged, Json{{"source", "account_add"}});
  // Logs the remote name that was used, which can differ from the wished one in the start line,
  // such as "work_1" for "work".
  telemetry::log_action_success("account_add", Json{{"accountId", added->id}, {"remote", added->rclone_remote_name}});
  return OrderedJson(db::to_json(*added));
}

}  // namespace tolvaren::commands
