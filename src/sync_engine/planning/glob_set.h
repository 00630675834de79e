#pragma once
// A glob-set matcher with the rules of the ignore list:
//   - matching is case-sensitive and covers the whole text;
//   - "*" matches any run of characters and "?" any one character, the "/"
//     included;
//   - "**" as a whole path segment matches any run of segments: "**/x" matches
//     "x" and "a/b/x", "x/**" everything below "x" (not "x" itself), "a/**/b"
//     also "a/b", and "**" alone everything; elsewhere "**" acts as "*";
//   - "[abc]", "[a-z]", "[!a]" / "[^a]" are character classes ("]" first in a
//     class is literal, "-" first or last too);
//   - "{a,b}" chooses between comma-separated alternatives (which may nest and
//     be empty); a "}" or "," outside braces is an ordinary character;
//   - a backslash is an ordinary character, never an escape.
// Characters are Unicode code points of the UTF-8 text; a byte that is not
// valid UTF-8 counts as one character of its own.
//
// Compiled globs and sets are immutable and may be used from any number of
// threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::sync_engine {

namespace detail {
struct GlobProgram;
}

class Glob {
 public:
  // Compiles one glob; none when it is malformed (an unclosed "[" or "{", a
  // class range whose start lies after its end).
  static std::optional<Glob> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  friend class GlobSet;
  Glob(std::string pattern, std::shared_ptr<const detail::GlobProgram> program)
      : pattern_(std::move(pattern)), program_(std::move(program)) {}
  std::string pattern_;
  std::shared_ptr<const detail::GlobProgram> program_;
};

// Matches when any member matches. An empty set matches nothing.
class GlobSet {
 public:
  explicit GlobSet(std::vector<Glob> globs);

  bool matches(std::string_view text) const;
  std::size_t size() const { return globs_.size(); }
  const std::vector<Glob>& globs() const { return globs_; }

 private:
  std::vector<Glob> globs_;
  // A text must contain literal number `literal_of_[i]` (index into
  // `literals_`, or -1 for none) before glob i is run at all; most paths fail
  // that cheap test for most globs, and the expansions of one ignore pattern
  // share their literal, so it is looked for once.
  std::vector<std::string> literals_;
  std::vector<int> literal_of_;
  // For each literal, where its first byte pair (or its only byte) falls in
  // the set of pairs a text holds: a text without that pair cannot hold the
  // literal, so most literals are ruled out without a search.
  std::vector<std::uint16_t> literal_slot_;
};

}  // namespace tolvaren::sync_engine
