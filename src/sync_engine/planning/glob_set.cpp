/*
 * Turns a glob into a small instruction program and runs it over a text's code points.
 * Glob::compile decodes the pattern, lets Parser build a tree of nodes, has Compiler flatten the
 * tree into instructions, and keeps the longest plain run as a literal for quick rejection. The
 * run function then follows all possible positions in the program side by side, so it never
 * backtracks. GlobSet shares equal literals between its globs and decodes the text at most once
 * per call. Working memory is thread-local and programs do not change after compiling, so matches
 * on several threads do not disturb each other.
 */
#include "sync_engine/planning/glob_set.h"

#include <algorithm>
#include <bitset>
#include <unordered_map>

#include "sync_engine/core/text_internal.h"

namespace tolvaren::sync_engine {
namespace detail {

// A glob is compiled to a tiny backtracking-free program (a Thompson NFA) and
// run as a Pike VM: linear in the text, whatever the number of stars.
enum class Op : std::uint8_t { Char, Any, Class, Split, Jmp, Match };

// The field order matters: instructions are built with positional braces such as {Op::Jmp, 0,
// split}. Targets are absolute indices into the program, and an instruction that consumes a
// character continues at the one after it.
struct Inst {
  Op op;
  char32_t c = 0;
  int x = 0;  // Split/Jmp: first target; Class: class index
  int y = 0;  // Split: second target
};

// Range bounds are inclusive, and a single character is stored as a range from itself to itself. A
// negated class accepts whatever its ranges leave out, which includes "/" and bytes that are not
// valid UTF-8.
struct CharClass {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;

  bool contains(char32_t c) const {
    bool in = std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
    return in != negated;
  }
};

// Execution starts at index 0 of the code, and the last instruction is Match, appended by
// Glob::compile. Class instructions index into the classes, so both vectors must come from the
// same parse.
struct GlobProgram {
  std::vector<Inst> code;
  std::vector<CharClass> classes;
  std::string literal;  // the longest literal run outside braces; may be empty
};

namespace {

// Invalid bytes map above the Unicode range so that they equal nothing else.
constexpr char32_t kInvalidByteBase = 0x110000;

// Joins the payload bits of each sequence into one code point. For the bytes C3 A9, the lead gives
// C3 & 1F = 3, and (3 << 6) | 29 hex gives E9, which is "é".
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    const auto lead = static_cast<unsigned char>(text[i]);
    if (len == 0) {
      // The byte value is kept in the offset, so FF becomes 1100FF. Two different bad bytes stay
      // different, and append_utf8 can restore the original byte.
      out.push_back(kInvalidByteBase + lead);
      ++i;
      continue;
    }
    // Indexed by sequence length. Entry 0 is filler, because length 0 has been handled above.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = lead & kLeadMask[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Reverses decode_utf8, including its mapping of invalid bytes. The literal built with it can
// therefore be searched for in the raw text, before any decoding.
void append_utf8(std::string& out, char32_t cp) {
  if (cp >= kInvalidByteBase) {
    out.push_back(static_cast<char>(cp - kInvalidByteBase));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// --- Parsing ----------------------------------------------------------------

struct Node;
using Sequence = std::vector<Node>;

enum class Kind {
  Literal,
  AnyChar,
  Star,                 // any run, also across "/"
  Class,                // index into the program's classes
  Alternation,          // `alternatives`
  RecursivePrefix,      // leading "**/": nothing, or anything ending in "/"
  RecursiveSuffix,      // trailing "/**": "/" and anything
  RecursiveZeroOrMore,  // inner "/**/": "/" or "/" anything "/"
};

// Which field counts depends on the kind: c for Literal, class_index for Class, alternatives for
// Alternation. The defaults let the other kinds be written as {Kind::Star}.
struct Node {
  Kind kind;
  char32_t c = 0;
  int class_index = 0;
  std::vector<Sequence> alternatives{};
};

// A recursive descent over the decoded pattern. One position is shared by all nesting levels, and
// a false result from any method abandons the whole parse, so nothing is rolled back on failure.
class Parser {
 public:
  Parser(const std::vector<char32_t>& pattern, GlobProgram& program) : p_(pattern), program_(program) {}

  bool parse(Sequence& out) {
    if (!parse_sequence(out, /*in_braces=*/false)) return false;
    return pos_ == p_.size();
  }

 private:
  bool parse_sequence(Sequence& out, bool in_braces) {
    while (pos_ < p_.size()) {
      const char32_t c = p_[pos_];
      // The delimiter is left unread, because parse_braces must see whether it starts another
      // alternative or closes the group. At the top level this test is skipped, which makes both
      // characters ordinary there.
      if (in_braces && (c == U',' || c == U'}')) return true;
      if (c == U'*') {
        parse_stars(out, in_braces);
      } else if (c == U'?') {
        out.push_back({Kind::AnyChar});
        ++pos_;
      } else if (c == U'[') {
        if (!parse_class(out)) return false;
      } else if (c == U'{') {
        if (!parse_braces(out)) return false;
      } else {
        out.push_back({Kind::Literal, c});
        ++pos_;
      }
    }
    return !in_braces;  // running out of text inside braces: unclosed "{"
  }

  void parse_stars(Sequence& out, bool in_braces) {
    const std::size_t start = pos_;
    while (pos_ < p_.size() && p_[pos_] == U'*') ++pos_;
    const bool run = pos_ - start >= 2;
    const bool at_start = start == 0;
    const bool after_slash = start > 0 && p_[start - 1] == U'/';
    const bool at_end = pos_ == p_.size();
    const bool before_slash = !at_end && p_[pos_] == U'/';
    // Inside braces, or when the run touches another character as in "a**", it is an ordinary
    // star. Three or more stars count the same as two.
    if (!run || in_braces || !(at_start || after_slash) || !(at_end || before_slash)) {
      out.push_back({Kind::Star});
      return;
    }
    if (at_start && at_end) {
      out.push_back({Kind::Star});
    } else if (at_start) {
      out.push_back({Kind::RecursivePrefix});
      ++pos_;  // the "/" belongs to the prefix
    } else if (!out.empty() && out.back().kind == Kind::Literal && out.back().c == U'/') {
      out.pop_back();  // the "/" before belongs to the suffix or the middle part
      if (at_end) {
        out.push_back({Kind::RecursiveSuffix});
      } else {
        out.push_back({Kind::RecursiveZeroOrMore});
        // Skips the "/" after the stars, since the compiled form of this node supplies its own
        // slashes. Leaving it would demand one slash too many.
        ++pos_;
      }
    } else {
      // "**/**" and the like: the "/" was already taken by a recursive part.
      out.push_back({Kind::Star});
    }
  }

  bool parse_class(Sequence& out) {
    ++pos_;  // "["
    CharClass cls;
    if (pos_ < p_.size() && (p_[pos_] == U'!' || p_[pos_] == U'^')) {
      cls.negated = true;
      ++pos_;
    }
    // A "]" straight after the opening (and after "!" or "^") is a member, so "[]a]" holds "]" and
    // "a".
    bool first = true;
    while (true) {
      if (pos_ >= p_.size()) return false;
      const char32_t c = p_[pos_];
      if (c == U']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      ++pos_;
      // A "-" makes a range when something other than "]" follows it. In "[a-]" the test fails,
      // "a" is stored alone and the next round stores "-" as itself.
      if (pos_ + 1 < p_.size() && p_[pos_] == U'-' && p_[pos_ + 1] != U']') {
        const char32_t hi = p_[pos_ + 1];
        if (hi < c) return false;
        cls.ranges.emplace_back(c, hi);
        pos_ += 2;
      } else {
        cls.ranges.emplace_back(c, c);
      }
    }
    program_.classes.push_back(std::move(cls));
    // The 0 fills the unused character field so that the index lands in class_index.
    out.push_back({Kind::Class, 0, static_cast<int>(program_.classes.size() - 1)});
    return true;
  }

  // Collects alternatives until the closing brace. "{a,}" gives two, the second empty, because
  // parse_sequence returns at once when it stands on "}".
  bool parse_braces(Sequence& out) {
    // Parsing recurses per level: a deep nest in a saved setting must not
    // exhaust the stack, so such a glob is refused like any malformed one.
    if (++depth_ > kMaxBraceDepth) return false;
    ++pos_;  // "{"
    Node node{Kind::Alternation};
    while (true) {
      Sequence alternative;
      if (!parse_sequence(alternative, /*in_braces=*/true)) return false;
      node.alternatives.push_back(std::move(alternative));
      if (pos_ >= p_.size()) return false;
      const char32_t c = p_[pos_++];
      if (c == U'}') break;
    }
    // The depth counts open levels, not groups, so any number of groups side by side is accepted.
    // It is not restored on failure because the parse ends there.
    --depth_;
    out.push_back(std::move(node));
    return true;
  }

  const std::vector<char32_t>& p_;
  GlobProgram& program_;
  static constexpr int kMaxBraceDepth = 32;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// --- Compiling --------------------------------------------------------------

class Compiler {
 public:
  // Instructions are appended in order and jumps that point forward are patched once their target
  // exists. Patching goes through indices, because a push may move the vector's storage and would
  // invalidate a reference.
  explicit Compiler(std::vector<Inst>& code) : code_(code) {}

  void sequence(const Sequence& seq) {
    for (const Node& node : seq) emit(node);
  }

 private:
  int here() const { return static_cast<int>(code_.size()); }
  int push(Inst inst) {
    code_.push_back(inst);
    return here() - 1;
  }

  // In an empty program this yields 0: Split to 1 or 3, 1: Any, 2: Jmp to 0. Leaving through index
  // 3 at once gives the empty run.
  void star() {
    const int split = push({Op::Split});
    push({Op::Any});
    push({Op::Jmp, 0, split});
    code_[split].x = split + 1;
    code_[split].y = here();
  }

  // Nothing, or any run that ends in "/": the "segments" of "**/" and "/**/".
  void optional_run_ending_in_slash() {
    const int split = push({Op::Split});
    code_[split].x = split + 1;
    star();
    push({Op::Char, U'/'});
    code_[split].y = here();
  }

  void emit(const Node& node) {
    switch (node.kind) {
      case Kind::Literal:
        push({Op::Char, node.c});
        break;
      case Kind::AnyChar:
        push({Op::Any});
        break;
      case Kind::Class:
        push({Op::Class, 0, node.class_index});
        break;
      case Kind::Star:
        star();
        break;
      case Kind::RecursivePrefix:
        optional_run_ending_in_slash();
        break;
      case Kind::RecursiveSuffix:
        push({Op::Char, U'/'});
        star();
        break;
      case Kind::RecursiveZeroOrMore:
        push({Op::Char, U'/'});
        optional_run_ending_in_slash();
        break;
      case Kind::Alternation: {
        // Tries the alternatives through a chain of splits. "{a,b}" becomes 0: Split to 1 or 3, 1:
        // Char a, 2: Jmp to 4, 3: Char b. The last alternative needs neither split nor jump,
        // because it falls through to the common end.
        std::vector<int> jumps;
        for (std::size_t i = 0; i < node.alternatives.size(); ++i) {
          const bool last = i + 1 == node.alternatives.size();
          const int split = last ? -1 : push({Op::Split});
          if (split >= 0) code_[split].x = split + 1;
          sequence(node.alternatives[i]);
          if (!last) {
            jumps.push_back(push({Op::Jmp}));
            code_[split].y = here();
          }
        }
        for (int j : jumps) code_[j].x = here();
        break;
      }
    }
  }

  std::vector<Inst>& code_;
};

// The longest run of plain characters at the top level: every match contains it.
std::string required_literal(const Sequence& seq) {
  std::string best, current;
  auto flush = [&] {
    if (current.size() > best.size()) best = current;
    current.clear();
  };
  for (const Node& node : seq) {
    if (node.kind == Kind::Literal) {
      append_utf8(current, node.c);
    } else {
      flush();
    }
  }
  flush();
  return best;
}

// --- Running ----------------------------------------------------------------

struct Scratch {
  // An instruction is in the list being built when its mark equals the current generation. Raising
  // the generation empties the whole set without touching the marks.
  std::vector<int> current, next, stack;
  std::vector<std::uint32_t> mark;
  std::uint32_t generation = 0;
};

// Adds the instructions reachable from pc without consuming a character. Jumps and splits are
// followed here and never enter the list, so the main loop meets only Char, Any, Class and Match.
void add_thread(const std::vector<Inst>& code, Scratch& s, std::vector<int>& list, int pc) {
  s.stack.clear();
  s.stack.push_back(pc);
  while (!s.stack.empty()) {
    const int at = s.stack.back();
    s.stack.pop_back();
    // Keeps an instruction from entering a list twice. This bounds the work per character by the
    // program size and ends the loop that a star's jump back to its split would otherwise cause.
    if (s.mark[at] == s.generation) continue;
    s.mark[at] = s.generation;
    const Inst& inst = code[at];
    if (inst.op == Op::Jmp) {
      s.stack.push_back(inst.x);
    } else if (inst.op == Op::Split) {
      s.stack.push_back(inst.y);
      s.stack.push_back(inst.x);
    } else {
      list.push_back(at);
    }
  }
}

void next_generation(Scratch& s) {
  // When the counter wraps to 0, old marks could equal new generations, so they are cleared.
  // Counting restarts at 1 because 0 is the value of a mark never set.
  if (++s.generation == 0) {
    std::fill(s.mark.begin(), s.mark.end(), 0);
    s.generation = 1;
  }
}

// The current list holds every position the program can be in after the characters read so far.
// For "a*" on "ab" the start is Char a; after "a" the list holds Any and Match; "b" leads through
// Any back to the same two, so the text matches.
bool run(const GlobProgram& program, const char32_t* text, std::size_t length) {
  thread_local Scratch s;
  const auto& code = program.code;
  // The marks only grow and may hold values from another program on this thread. They do no harm,
  // because each list begins with a fresh generation.
  if (s.mark.size() < code.size()) s.mark.resize(code.size(), 0);
  s.current.clear();
  next_generation(s);
  add_thread(code, s, s.current, 0);
  for (std::size_t i = 0; i < length && !s.current.empty(); ++i) {
    const char32_t c = text[i];
    s.next.clear();
    next_generation(s);
    for (int pc : s.current) {
      const Inst& inst = code[pc];
      bool step = false;
      switch (inst.op) {
        case Op::Char:
          step = inst.c == c;
          break;
        case Op::Any:
          step = true;
          break;
        case Op::Class:
          step = program.classes[inst.x].contains(c);
          break;
        // Match consumes nothing, so reaching it before the text ends drops that position. This
        // makes a match cover the whole text.
        default:
          break;
      }
      if (step) add_thread(code, s, s.next, pc + 1);
    }
    std::swap(s.current, s.next);
  }
  return std::any_of(s.current.begin(), s.current.end(), [&](int pc) { return code[pc].op == Op::Match; });
}

}  // namespace
}  // namespace detail

std::optional<Glob> Glob::compile(std::string_view pattern) {
  auto program = std::make_shared<detail::GlobProgram>();
  const std::vector<char32_t> chars = detail::decode_utf8(pattern);
  detail::Sequence seq;
  detail::Parser parser(chars, *program);
  if (!parser.parse(seq)) return std::nullopt;
  detail::Compiler compiler(program->code);
  compiler.sequence(seq);
  // Must follow the sequence directly: jumps out of a trailing star or group already point one
  // past its end, which is where Match lands. An empty pattern compiles to Match alone and matches
  // the empty text.
  program->code.push_back({detail::Op::Match});
  program->literal = detail::required_literal(seq);
  return Glob(std::string(pattern), std::move(program));
}

bool Glob::matches(std::string_view text) const {
  // A byte search rules out most candidates before the text is decoded. It cannot reject a real
  // match, because the literal is part of every match.
  if (!program_->literal.empty() && text.find(program_->literal) == std::string_view::npos) return false;
  const std::vector<char32_t> chars = detail::decode_utf8(text);
  return detail::run(*program_, chars.data(), chars.size());
}

namespace {

// The byte pairs of a text hashed into a small set, and its single bytes
// beside them. Two pairs may share a slot, which only costs a search.
constexpr std::size_t kPairSlots = 1024;

// The casts keep the sum non-negative for bytes above 7F. For "ab" the slot is (97 * 31 + 98) %
// 1024 = 33.
std::uint16_t pair_slot(char first, char second) {
  const auto a = static_cast<unsigned char>(first);
  const auto b = static_cast<unsigned char>(second);
  return static_cast<std::uint16_t>((a * 31u + b) % kPairSlots);
}

// Single bytes have the 256 slots after the pairs to themselves, so unlike pairs they never
// collide.
std::uint16_t byte_slot(char c) { return static_cast<std::uint16_t>(kPairSlots + static_cast<unsigned char>(c)); }

// The literal must not be empty; the GlobSet constructor handles empty ones before calling this.
std::uint16_t literal_slot(std::string_view literal) {
  return literal.size() == 1 ? byte_slot(literal[0]) : pair_slot(literal[0], literal[1]);
}

class PairSet {
 public:
  explicit PairSet(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      slots_.set(byte_slot(text[i]));
      if (i + 1 < text.size()) slots_.set(pair_slot(text[i], text[i + 1]));
    }
  }
  // False proves the pair or byte absent. True for a pair may be a collision, so the caller still
  // has to search.
  bool may_hold(std::uint16_t slot) const { return slots_.test(slot); }

 private:
  std::bitset<kPairSlots + 256> slots_;
};

}  // namespace

GlobSet::GlobSet(std::vector<Glob> globs) : globs_(std::move(globs)) {
  std::unordered_map<std::string, int> index;
  literal_of_.reserve(globs_.size());
  for (const Glob& glob : globs_) {
    const std::string& literal = glob.program_->literal;
    if (literal.empty()) {
      literal_of_.push_back(-1);
      continue;
    }
    auto [it, inserted] = index.try_emplace(literal, static_cast<int>(literals_.size()));
    if (inserted) {
      literals_.push_back(literal);
      literal_slot_.push_back(literal_slot(literal));
    }
    literal_of_.push_back(it->second);
  }
}

bool GlobSet::matches(std::string_view text) const {
  // 0 = not yet looked for, 1 = present, 2 = absent.
  thread_local std::vector<std::uint8_t> found;
  // Must be reset on each call, since the vector is shared by all sets used on this thread.
  found.assign(literals_.size(), 0);
  const PairSet pairs(text);
  std::vector<char32_t> chars;
  bool decoded = false;
  for (std::size_t i = 0; i < globs_.size(); ++i) {
    const int literal = literal_of_[i];
    if (literal >= 0) {
      if (found[literal] == 0) {
        const bool held =
            pairs.may_hold(literal_slot_[literal]) && text.find(literals_[literal]) != std::string_view::npos;
        found[literal] = held ? 1 : 2;
      }
      if (found[literal] == 2) continue;
    }
    // Decoding waits until a glob passes its literal test, so a path that fails them all is never
    // decoded.
    if (!decoded) {
      chars = detail::decode_utf8(text);
      decoded = true;
    }
    if (detail::run(*globs_[i].program_, chars.data(), chars.size())) return true;
  }
  return false;
}

}  // namespace tolvaren::sync_engine
