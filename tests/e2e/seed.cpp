/*
 * Puts the state a test asks for into the running application's database, rclone's configuration
 * and the scratch home, where the page's commands then find it. `apply_seed` works through
 * settings, accounts, pairs, activity and conflicts in that order, so a pair can refer to an
 * account from the same request. The database pool, rclone's client and the pair watcher come from
 * the host's registered states, so set-up must have run first. The first error ends the seeding
 * without undoing what was stored before it. The answer carries the generated ids that later
 * requests need.
 */
#include "e2e/seed.h"

#include <fmt/format.h>

#include <cctype>

#include "automation/pair_runs.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/accounts.h"
#include "db/activity_log.h"
#include "db/conflicts.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "sidecar/rc_client.h"

namespace tolvaren::e2e {

namespace {

// A value of the wrong type counts as absent, so {"level": 5} yields the fallback, while an empty
// text is kept as given.
std::string text_or(const Json& object, const char* key, std::string fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only whole JSON numbers count: 3 is taken, while 3.0 and "3" give none.
std::optional<std::int64_t> optional_integer(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// Works byte by byte: letters and digits are lowered and anything else becomes a dash, so "Home
// Box" gives "home-box". Different names can meet in one remote name, as "A B" and "A-B" do in
// "a-b"; `rcloneRemoteName` lets a test choose another. The unsigned type matters because the
// character functions are undefined for negative values.
std::string remote_name_for(const std::string& account_name) {
  std::string name;
  for (unsigned char c : account_name) name += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
  return name.empty() ? "remote" : name;
}

std::shared_ptr<db::DbPool> pool(const SeedTarget& target) { return target.host.states.get<db::DbPool>(); }

// Values must be texts, "2" and not 2. They are checked and stored one at a time, so those before
// a bad one stay stored.
Result<void, std::string> seed_settings(const SeedTarget& target, const Json& settings) {
  if (!settings.is_object()) return fail(std::string("seed: settings must be an object of texts"));
  for (const auto& [key, value] : settings.items()) {
    if (!value.is_string()) return fail(fmt::format("seed: setting {} must be a text", key));
    if (auto stored = db::set_setting(*pool(target), key, value.get<std::string>()); !stored) {
      return fail(stored.error().message());
    }
  }
  return {};
}

// The account named `reference` among the stored ones, by name or id.
std::optional<db::Account> find_account(const SeedTarget& target, const std::string& reference) {
  // A failed listing looks the same to the caller as an account that does not exist.
  auto accounts = db::list_accounts(*pool(target));
  if (!accounts) return std::nullopt;
  for (const auto& account : *accounts) {
    if (account.name == reference || account.id == reference) return account;
  }
  return std::nullopt;
}

Result<OrderedJson, std::string> seed_pair(const SeedTarget& target, const Json& given, std::size_t index) {
  // `accountId` wins over `account` when both are given, and either may hold a name or an id.
  const auto account = find_account(target, text_or(given, "accountId", text_or(given, "account", "")));
  if (!account) return fail(fmt::format("seed: pair {} names no stored account", index));
  // Chosen before the other defaults because the default local path contains it.
  const std::string id = text_or(given, "id", new_uuid_v4());
  Json pair = {{"id", id},
               {"localPath", (target.home / "local" / id).string()},
               {"remotePath", account->rclone_remote_name + ":"},
               {"syncMode", "bidirectional"},
               {"deletionPolicy", "archive"},
               {"changeDetection", "safe"},
               {"isActive", true},
               {"maxDeletionGuard", 50},
               {"createdAt", now_rfc3339()},
               {"updatedAt", now_rfc3339()}};
  // The given fields replace the defaults above, so a test writes only what it cares about.
  // `account` is left out, being the seed's own way to name the account and not a field of a pair.
  for (const auto& [key, value] : given.items()) {
    if (key != "account") pair[key] = value;
  }
  // Set after the loop, so that a name given as `accountId` is replaced by the stored account's
  // id.
  pair["accountId"] = account->id;
  auto read = db::sync_pair_from_json(pair);
  if (!read) return fail("seed: " + read.error());
  std::error_code error;
  // The local folder is created before `watch_pair` is given its path further down.
  std::filesystem::create_directories(read->local_path, error);
  // Takes what follows the first colon: "home-box:Docs" gives "Docs", and "home-box:" gives an
  // empty text, which means the remote's root folder. Without a colon, `find` returns npos, adding
  // 1 wraps it to 0, and the whole path is used.
  const std::string remote_folder = read->remote_path.substr(read->remote_path.find(':') + 1);
  std::filesystem::create_directories(target.home / "remote" / remote_folder, error);
  if (auto stored = db::insert_sync_pair(*pool(target), *read); !stored) return fail(stored.error().message());
  // The row is written directly, so the watch has to be started here as well. Inactive pairs are
  // not watched, and neither is any pair when no `PairRuns` is registered. A failed watch is
  // reported although the pair is already stored.
  if (auto runs = target.host.states.get<automation::PairRuns>(); runs && read->is_active) {
    if (auto watched = runs->watch_pair(read->id, read->local_path); !watched) return fail(watched.error());
  }
  return db::to_json(*read);
}

// Every field may be left out. The account and pair ids are passed on as given, without the lookup
// that `seed_pair` makes.
Result<OrderedJson, std::string> seed_activity(const SeedTarget& target, const Json& given) {
  db::ActivityEvent event{.id = text_or(given, "id", new_uuid_v4()),
                          .timestamp = text_or(given, "timestamp", now_rfc3339()),
                          .level = text_or(given, "level", "info"),
                          .category = text_or(given, "category", "sync"),
                          .account_id = optional_text(given, "accountId"),
                          .sync_pair_id = optional_text(given, "syncPairId"),
                          .title = text_or(given, "title", ""),
                          .detail = optional_text(given, "detail"),
                          .related_batch_id = optional_text(given, "relatedBatchId")};
  if (auto stored = db::insert_activity_event(*pool(target), event); !stored) return fail(stored.error().message());
  return db::to_json(event);
}

Result<OrderedJson, std::string> seed_conflicts(const SeedTarget& target, const Json& given) {
  // Grouped so that each pair's conflicts go to `reconcile_conflicts` in one call, wherever they
  // stood in the request. All of them share one detection time.
  std::map<std::string, std::vector<db::Conflict>> by_pair;
  const std::string detected = now_rfc3339();
  for (const Json& item : given) {
    const std::string pair_id = text_or(item, "syncPairId", "");
    by_pair[pair_id].push_back({.id = new_uuid_v4(),
                                .sync_pair_id = pair_id,
                                .relative_path = text_or(item, "relativePath", ""),
                                .local_size = optional_integer(item, "localSize"),
                                .local_mod_time = optional_text(item, "localModTime"),
                                .local_hash = optional_text(item, "localHash"),
                                .remote_size = optional_integer(item, "remoteSize"),
                                .remote_mod_time = optional_text(item, "remoteModTime"),
                                .remote_hash = optional_text(item, "remoteHash"),
                                .resolution = std::nullopt,
                                .detected_at = detected,
                                .resolved_at = std::nullopt});
  }
  for (const auto& [pair_id, found] : by_pair) {
    if (auto stored = db::reconcile_conflicts(*pool(target), pair_id, std::nullopt, found); !stored) {
      return fail(stored.error().message());
    }
  }
  // The answer is read back from the database and lists all unresolved conflicts, including those
  // from earlier requests.
  auto stored = db::list_unresolved_conflicts(*pool(target));
  if (!stored) return fail(stored.error().message());
  OrderedJson listed = OrderedJson::array();
  for (const auto& conflict : *stored) listed.push_back(db::to_conflict_item(conflict));
  return listed;
}

// Each element of `seed[key]` through `one`, the answers as an array.
template <class Seeder>
Result<void, std::string> seed_each(const Json& seed, const char* key, OrderedJson& answer, Seeder one) {
  // An absent key leaves the answer without that key, while an empty array is answered with an
  // empty array.
  const auto found = seed.find(key);
  if (found == seed.end()) return {};
  if (!found->is_array()) return fail(fmt::format("seed: {} must be an array", key));
  answer[key] = OrderedJson::array();
  for (std::size_t i = 0; i < found->size(); ++i) {
    // The position goes along for error texts, so the first pair is reported as pair 0. Elements
    // stored before a failure stay stored.
    auto stored = one((*found)[i], i);
    if (!stored) return fail(stored.error());
    answer[key].push_back(std::move(*stored));
  }
  return {};
}

}  // namespace

Result<OrderedJson, std::string> seed_account(const SeedTarget& target, const Json& given) {
  const std::string name = text_or(given, "name", "");
  if (name.empty()) return fail(std::string("seed: an account needs a name"));
  const std::string remote = text_or(given, "rcloneRemoteName", remote_name_for(name));
  auto rc = target.host.states.get<sidecar::RcClient>();
  if (!rc) return fail(std::string("seed: rclone's client is not registered"));
  // Each account's remote is an alias onto this same folder, so seeded accounts see one another's
  // files: "home-box:Docs" and "work:Docs" are the same place.
  const std::filesystem::path root = target.home / "remote";
  std::error_code error;
  std::filesystem::create_directories(root, error);
  // The remote is made before the account is stored, so a failure in rclone leaves no account that
  // points to a missing remote.
  if (auto created = rc->create_remote(remote, "alias", {{"remote", root.string()}}); !created) {
    return fail(fmt::format("seed: rclone remote {}: {}", remote, created.error().message()));
  }
  db::Account account{.id = new_uuid_v4(),
                      .name = name,
                      .provider = text_or(given, "provider", "alias"),
                      .rclone_remote_name = remote,
                      .status = text_or(given, "status", "idle"),
                      .last_sync_at = std::nullopt,
                      .created_at = now_rfc3339()};
  if (auto stored = db::insert_account(*pool(target), account); !stored) return fail(stored.error().message());
  return db::to_json(account);
}

Result<OrderedJson, std::string> apply_seed(const SeedTarget& target, const Json& seed) {
  if (!seed.is_object()) return fail(std::string("seed: expected a JSON object"));
  OrderedJson answer = OrderedJson::object();
  if (seed.contains("settings")) {
    if (auto stored = seed_settings(target, seed["settings"]); !stored) return fail(stored.error());
    // Settings get no generated values, so the request's own object serves as the answer.
    answer["settings"] = seed["settings"];
  }
  if (auto stored =
          seed_each(seed, "accounts", answer, [&](const Json& a, std::size_t) { return seed_account(target, a); });
      !stored) {
    return fail(stored.error());
  }
  if (auto stored =
          seed_each(seed, "pairs", answer, [&](const Json& p, std::size_t i) { return seed_pair(target, p, i); });
      !stored) {
    return fail(stored.error());
  }
  if (auto stored =
          seed_each(seed, "activity", answer, [&](const Json& e, std::size_t) { return seed_activity(target, e); });
      !stored) {
    return fail(stored.error());
  }
  // Conflicts do not go through `seed_each` because they are stored pair by pair and not one by
  // one. They come last, so they can refer to a pair of the same request if the test gave that
  // pair an id.
  if (seed.contains("conflicts")) {
    if (!seed["conflicts"].is_array()) return fail(std::string("seed: conflicts must be an array"));
    auto stored = seed_conflicts(target, seed["conflicts"]);
    if (!stored) return fail(stored.error());
    answer["conflicts"] = std::move(*stored);
  }
  return answer;
}

}  // namespace tolvaren::e2e
