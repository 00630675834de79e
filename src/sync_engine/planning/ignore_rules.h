#pragma once
// Ignore rules: one global list of glob patterns from the settings (or the
// built-in default list) that names files and folders the sync leaves alone.
//
// A pattern text is read line by line and cut at every comma; each piece is
// trimmed, pieces that are empty or start with "#" are skipped, and the rest
// are normalised like paths (see `normalize_ignore_path`). Every pattern P is
// expanded to P, "**/P" and, unless it already ends with "/**", "P/**" and
// "**/P/**", so a pattern matches at any depth and also everything inside a
// folder of that name. A path is ignored when the set matches the normalised
// path or its last component.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/pool.h"
#include "sync_engine/planning/glob_set.h"

namespace tolvaren::sync_engine {

// An optional shared compiled set. Without a set nothing is ignored. Cheap to
// copy; the set is immutable and may be shared across threads.
class IgnoreMatcher {
 public:
  IgnoreMatcher() = default;
  explicit IgnoreMatcher(std::shared_ptr<const GlobSet> set) : set_(std::move(set)) {}

  bool has_set() const { return set_ != nullptr; }
  const std::shared_ptr<const GlobSet>& set() const { return set_; }

 private:
  std::shared_ptr<const GlobSet> set_;
};

// The 96 built-in patterns joined with one line feed each.
const std::string& default_ignore_patterns();

// Trims white space at both ends, turns every backslash into "/" and removes
// all leading and trailing slashes. Used for patterns and tested paths alike.
std::string normalize_ignore_path(std::string_view text);

// The normalised patterns of a pattern text, in text order.
std::vector<std::string> ignore_pattern_lines(std::string_view pattern_text);

// The globs one pattern expands to, in order, without duplicates.
std::vector<std::string> expand_ignore_pattern(const std::string& pattern);

// The compiled sets of one application, keyed by the normalised patterns, so
// texts that differ only in comments, white space, commas versus line ends or
// end slashes share one set. Never evicted: there are only as many entries as
// distinct pattern texts the user ever saved. Thread-safe.
class IgnoreRuleCache {
 public:
  // No set when `enabled` is false or the text yields no pattern; otherwise the
  // compiled set of the text's patterns (globs that do not compile are
  // dropped). Compiling happens under the cache lock, so equal texts always
  // answer the same set.
  IgnoreMatcher matcher(bool enabled, std::string_view pattern_text);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const GlobSet>> sets_;  // guarded by mutex_
};

// The two ignore settings as they are applied.
struct IgnoreSettings {
  bool enabled = true;
  std::string pattern_text;  // the stored text, or the default list
};

// Applies the settings rules to the stored values of `syncIgnoreEnabled` and
// `syncIgnorePatterns` (none = missing or unreadable): on unless a stored value
// trimmed is something other than "true" in any letter case; the stored text
// when it is not blank, else the default list. Planning and the file watcher
// both read the settings through this.
IgnoreSettings ignore_settings_from(const std::optional<std::string>& enabled_value,
                                    const std::optional<std::string>& patterns_value);

// Reads `syncIgnoreEnabled` and `syncIgnorePatterns` from the settings store
// and applies `ignore_settings_from`; a value that cannot be read counts as
// missing. Blocks on the database; never fails.
IgnoreSettings read_ignore_settings(const db::DbPool& db);

// The matcher of the stored settings from `cache`. The file watcher calls it
// at start and on every settings change. Blocks on the database; never fails.
IgnoreMatcher load_ignore_rules(IgnoreRuleCache& cache, const db::DbPool& db);

// True when the matcher has a set and the normalised path (either separator)
// or its last component matches. An empty normalised path is never ignored.
bool is_ignored(const IgnoreMatcher& matcher, std::string_view relative_path);

}  // namespace tolvaren::sync_engine
