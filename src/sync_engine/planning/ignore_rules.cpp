/*
 * Turns the ignore settings into a compiled glob set and tests relative paths against it.
 * load_ignore_rules reads the settings and hands them to the cache, which splits the text into
 * normalised patterns, expands these into globs and compiles them. Sets are kept under the
 * normalised patterns, behind a mutex, so equal lists are compiled once. is_ignored puts a path
 * through the same normalisation as the patterns before matching, so both sides use "/" and carry
 * no outer slashes.
 */
#include "sync_engine/planning/ignore_rules.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "db/settings.h"
#include "sync_engine/core/text_internal.h"

namespace tolvaren::sync_engine {
namespace {

// The clutter of operating systems, editors, version control and build tools.
constexpr const char* kDefaultPatterns[] = {
    ".DS_Store",
    "Thumbs.db",
    "Desktop.ini",
    "$RECYCLE.BIN/**",
    ".Spotlight-V100/**",
    ".Trashes/**",
    ".fseventsd/**",
    ".TemporaryItems/**",
    "._*",
    ".git/**",
    ".svn/**",
    ".hg/**",
    ".bzr/**",
    ".jj/**",
    ".idea/**",
    ".vscode/.history/**",
    "*.swp",
    "*.swo",
    "*~",
    ".env",
    ".env.*",
    ".direnv/**",
    "node_modules/**",
    ".pnpm-store/**",
    ".npm/**",
    ".yarn/**",
    ".turbo/**",
    ".parcel-cache/**",
    ".next/**",
    ".nuxt/**",
    ".svelte-kit/**",
    ".astro/**",
    ".cache/**",
    "coverage/**",
    ".nyc_output/**",
    "__pycache__/**",
    "*.py[cod]",
    "*.pyo",
    "*.pyd",
    ".venv/**",
    "venv/**",
    "env/**",
    ".tox/**",
    ".nox/**",
    ".mypy_cache/**",
    ".pytest_cache/**",
    ".ruff_cache/**",
    ".hypothesis/**",
    ".pyre/**",
    ".pytype/**",
    "*.egg-info/**",
    ".eggs/**",
    ".gradle/**",
    "build/**",
    ".classpath",
    ".project",
    ".settings/**",
    "target/**",
    "bin/**",
    "obj/**",
    ".dart_tool/**",
    ".pub-cache/**",
    ".serverless/**",
    ".aws-sam/**",
    ".terraform/**",
    ".terragrunt-cache/**",
    ".pulumi/**",
    ".sass-cache/**",
    ".eslintcache",
    ".stylelintcache",
    ".tmp/**",
    "tmp/**",
    "temp/**",
    "*.tmp",
    "*.temp",
    "*.log",
    "*.pid",
    "*.lock",
    "*.seed",
    "*.orig",
    "*.bak",
    "*.rej",
    "*.o",
    "*.obj",
    "*.so",
    "*.dylib",
    "*.dll",
    "*.exe",
    "*.class",
    "*.jar",
    "*.war",
    "*.ear",
    ".ipynb_checkpoints/**",
    ".Rproj.user/**",
    ".quarto/**",
    ".history/**",
};

// Lines must not be empty, since a leading empty one would get no separator. Both callers meet
// this: the default patterns are all non-empty and ignore_pattern_lines drops empty ones.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix. A prefix needs no such test, as substr cuts the length to what is there.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::shared_ptr<const GlobSet> compile_set(const std::vector<std::string>& patterns) {
  std::vector<Glob> globs;
  for (const std::string& pattern : patterns) {
    for (const std::string& glob : expand_ignore_pattern(pattern)) {
      // A glob that does not compile is dropped; the others still count.
      if (auto compiled = Glob::compile(glob)) globs.push_back(std::move(*compiled));
    }
  }
  return std::make_shared<const GlobSet>(std::move(globs));
}

}  // namespace

// Built on first use and kept until the program ends, so the returned reference stays valid.
// Initialisation of a local static is thread-safe.
const std::string& default_ignore_patterns() {
  static const std::string text = [] {
    std::vector<std::string> lines(std::begin(kDefaultPatterns), std::end(kDefaultPatterns));
    return join_lines(lines);
  }();
  return text;
}

// The order counts: backslashes must become slashes before the outer slashes are trimmed, or those
// of "\build\" would stay. A leading "/" is lost too, so "/build" and "build/" both mean "build"
// and no pattern is tied to the top folder.
std::string normalize_ignore_path(std::string_view text) {
  std::string out(detail::trim_space(text));
  std::replace(out.begin(), out.end(), '\\', '/');
  return std::string(detail::trim_both(out, '/'));
}

// A comma separates patterns just as a line feed does, so a pattern can contain neither. "*.log,
// /build/" gives "*.log" and "build".
std::vector<std::string> ignore_pattern_lines(std::string_view pattern_text) {
  std::vector<std::string> patterns;
  for_each_piece(pattern_text, '\n', [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for_each_piece(line, ',', [&](std::string_view raw) {
      const std::string_view piece = detail::trim_space(raw);
      // Tested before normalising, so "\#x" is not taken for a remark and becomes the pattern
      // "#x".
      if (piece.empty() || piece.front() == '#') return;
      std::string pattern = normalize_ignore_path(piece);
      // A piece made of slashes alone normalises to nothing and is dropped.
      if (!pattern.empty()) patterns.push_back(std::move(pattern));
    });
  });
  return patterns;
}

std::vector<std::string> expand_ignore_pattern(const std::string& pattern) {
  std::vector<std::string> globs{pattern};
  auto add = [&globs](std::string glob) {
    if (std::find(globs.begin(), globs.end(), glob) == globs.end()) globs.push_back(std::move(glob));
  };
  if (!starts_with(pattern, "**/")) add("**/" + pattern);
  if (!ends_with(pattern, "/**")) {
    add(pattern + "/**");
    add("**/" + pattern + "/**");
  }
  return globs;
}

IgnoreMatcher IgnoreRuleCache::matcher(bool enabled, std::string_view pattern_text) {
  // A matcher without a set ignores nothing, and the cache is left untouched. The same goes for a
  // text that holds no patterns.
  if (!enabled) return IgnoreMatcher();
  const std::vector<std::string> patterns = ignore_pattern_lines(pattern_text);
  if (patterns.empty()) return IgnoreMatcher();
  // The normalised patterns joined with line feeds.
  const std::string key = join_lines(patterns);
  // Held while compiling as well, so threads asking for the same new list wait for one compilation
  // instead of repeating it.
  std::lock_guard lock(mutex_);
  auto& slot = sets_[key];
  // The lookup above creates an empty slot for a new key. Should compiling throw, the slot stays
  // empty and the next call tries again.
  if (!slot) slot = compile_set(patterns);
  return IgnoreMatcher(slot);
}

// A missing switch counts as on, and a missing or blank text selects the default patterns.
// Clearing the text thus does not stop ignoring, whereas a text holding nothing but a "#" line
// does, since it is not blank yet yields no patterns.
IgnoreSettings ignore_settings_from(const std::optional<std::string>& enabled_value,
                                    const std::optional<std::string>& patterns_value) {
  IgnoreSettings settings;
  settings.enabled = !enabled_value || db::parse_bool_setting(*enabled_value, db::BoolSettingMatch::TrimmedIgnoreCase);
  if (patterns_value && !detail::is_blank(*patterns_value)) {
    settings.pattern_text = *patterns_value;
  } else {
    settings.pattern_text = default_ignore_patterns();
  }
  return settings;
}

IgnoreSettings read_ignore_settings(const db::DbPool& db) {
  auto read = [&db](std::string_view key) -> std::optional<std::string> {
    auto value = db::get_setting(db, key);
    // A failed read is treated like a setting that was not stored, so ignoring stays on or the
    // default patterns apply.
    return value ? std::move(*value) : std::nullopt;
  };
  return ignore_settings_from(read("syncIgnoreEnabled"), read("syncIgnorePatterns"));
}

// The settings are read on each call, so a change takes effect with the next load; just the
// compiled sets are reused.
IgnoreMatcher load_ignore_rules(IgnoreRuleCache& cache, const db::DbPool& db) {
  const IgnoreSettings settings = read_ignore_settings(db);
  return cache.matcher(settings.enabled, settings.pattern_text);
}

bool is_ignored(const IgnoreMatcher& matcher, std::string_view relative_path) {
  if (!matcher.has_set()) return false;
  const std::string path = normalize_ignore_path(relative_path);
  // The pair's own folder, whose relative path is empty, is never ignored, even by a pattern that
  // matches everything.
  if (path.empty()) return false;
  const GlobSet& set = *matcher.set();
  if (set.matches(path)) return true;
  const auto slash = path.rfind('/');
  // Without a slash the name is the whole path, which has just been tested.
  return slash != std::string::npos && set.matches(std::string_view(path).substr(slash + 1));
}

}  // namespace tolvaren::sync_engine
