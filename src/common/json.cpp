/*
 * Turns JSON text into a Json tree and reads typed values back out. nlohmann's SAX parser drives
 * StrictBuilder, whose callbacks return false to stop at the first repeated key or excess nesting,
 * leaving the message and top-level member to be collected afterwards. parse_json_strict keeps
 * only the message. RecordReader looks members up by key, and the read_ functions check a value's
 * type before converting it, so a mismatch is returned as a failure rather than thrown.
 */
#include "common/json.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace tolvaren {
namespace {

// How deep arrays and objects may nest in any document we read. Copying,
// comparing and writing a value recurse once per level, so a document from
// outside nested a few million levels deep (a few megabytes of brackets)
// would overflow the stack; no document we read comes near this. Deeper
// nesting fails with "JSON nested deeper than 64 levels", in the member it
// lies in for `parse_json_members_strict`.
constexpr std::size_t kMaxJsonDepth = 64;

// Builds a DOM like nlohmann's own parser, but refuses repeated object keys.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(v)); }
  bool binary(binary_t& v) override { return add(Json::binary(v)); }

  bool start_object(std::size_t) override {
    if (!room_for_one_more_level()) return false;
    Json* slot = place(Json::object());
    if (!slot) return false;
    stack_.push_back(slot);
    return true;
  }
  // With one container open this is a top-level key, remembered for errors further down.
  // {"a":{"b":1,"b":2}} reports member "a", while {"a":1,"a":2} reports none, as the repeat lies
  // in the outer object itself. Under a top-level array, `member_` stays empty.
  bool key(string_t& k) override {
    Json& object = *stack_.back();
    if (stack_.size() == 1) member_ = k;
    if (object.contains(k)) {
      error_ = "duplicate field `" + k + "`";
      if (stack_.size() > 1) failing_member_ = member_;
      return false;
    }
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!room_for_one_more_level()) return false;
    Json* slot = place(Json::array());
    if (!slot) return false;
    stack_.push_back(slot);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (auto pos = error_.find("] "); pos != std::string::npos) error_.erase(0, pos + 2);
    return false;
  }

  const std::string& error() const { return error_; }
  const std::string& failing_member() const { return failing_member_; }

 private:
  bool add(Json&& v) { return place(std::move(v)) != nullptr; }

  // Runs before the container is placed: with 64 open, the 65th bracket fails and adds nothing.
  bool room_for_one_more_level() {
    if (stack_.size() < kMaxJsonDepth) return true;
    error_ = fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
    if (stack_.size() > 1) failing_member_ = member_;
    return false;
  }

  // Attaches a value to the innermost open container and returns its address. Array growth may
  // move siblings, but those are already closed; `stack_` holds only the open chain, so its
  // pointers stay valid.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // key() has already refused repeats, so this creates a member and never overwrites one.
    Json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::string error_;
  std::string member_;            // the top-level key whose value is being read
  std::string failing_member_;    // the member holding a repeated key or too deep a value
};

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

}  // namespace

Result<Json, StrictJsonError> parse_json_members_strict(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  bool ok = false;
  // Malformed text arrives through parse_error; the catch turns what a callback throws, such as a
  // failed allocation, into an ordinary failure.
  try {
    // The final `true` demands that nothing but white space follow the value.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(StrictJsonError{std::string(e.what()), ""});
  }
  if (!ok) {
    return fail(StrictJsonError{builder.error().empty() ? std::string("invalid JSON") : builder.error(),
                                builder.failing_member()});
  }
  return root;
}

Result<Json, std::string> parse_json_strict(std::string_view text) {
  auto parsed = parse_json_members_strict(text);
  if (!parsed) return fail(std::move(parsed.error().message));
  return std::move(*parsed);
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // Dumping quotes and escapes the text, so an inner quote shows as \". dump throws on invalid
      // UTF-8, which the parser has already refused in parsed text.
      return fmt::format("string {}", Json(v.get<std::string>()).dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace json_detail {

Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(type_error(v, Expect<std::string>::name));
  return v.get<std::string>();
}

Result<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(type_error(v, Expect<bool>::name));
  return v.get<bool>();
}

Result<std::int64_t, std::string> read_i64(const Json& v) {
  // is_number_integer is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned, so each form needs its own branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned before the cast: 9223372036854775807 passes, 9223372036854775808 fails
    // instead of turning negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<std::int64_t>(u);
  }
  return fail(type_error(v, Expect<std::int64_t>::name));
}

Result<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Parsed negatives are stored signed, but so are values built in code from a signed int, so 5
  // can arrive here too.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", i));
    return static_cast<std::uint64_t>(i);
  }
  return fail(type_error(v, Expect<std::uint64_t>::name));
}

// Integers are accepted too; beyond 2^53 the conversion to double may round.
Result<double, std::string> read_f64(const Json& v) {
  if (!v.is_number()) return fail(type_error(v, Expect<double>::name));
  return v.get<double>();
}

}  // namespace json_detail

// The reader keeps the address of `value`, which must therefore outlive it.
Result<RecordReader, std::string> RecordReader::open(const Json& value, std::string_view record_name) {
  if (!value.is_object()) return fail(type_error(value, record_name));
  return RecordReader(value);
}

// Null means the key is absent; a JSON null gives a pointer to a null value, which `optional`
// takes as none and `defaulted<bool>` rejects.
const Json* RecordReader::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

}  // namespace tolvaren
