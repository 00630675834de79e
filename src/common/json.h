#pragma once
// JSON reading for records with fixed fields, strict where the default reader is
// lax: a key given twice is an error (nlohmann keeps the last one silently),
// the first missing field is named, and absent, null and a value are told apart.
// Error texts follow one house form: "missing field `isActive`",
// "duplicate field `ID`", "invalid type: null, expected a string",
// "invalid type: string \"x\", expected struct SyncPair".
//
// Free-form objects are `Json` (keys kept ascending); records with fixed
// fields are written as `OrderedJson` in field order.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value that must span the whole text (surrounding white space
// allowed). Any object with a repeated key fails with "duplicate field `k`".
Result<Json, std::string> parse_json_strict(std::string_view text);

// The same for an object of named members (a command's arguments), telling
// which member a repeated key lies in: `member` is that top-level key, empty
// when the error is not inside one member's value.
struct StrictJsonError {
  std::string message;
  std::string member;
};
Result<Json, StrictJsonError> parse_json_members_strict(std::string_view text);

// "string \"abc\"", "integer `5`", "null", "map", ... as used in type errors.
std::string describe_json_value(const Json& value);

namespace json_detail {
template <class T>
struct Expect;
template <>
struct Expect<std::string> {
  static constexpr std::string_view name = "a string";
};
template <>
struct Expect<bool> {
  static constexpr std::string_view name = "a boolean";
};
template <>
struct Expect<std::int64_t> {
  static constexpr std::string_view name = "i64";
};
template <>
struct Expect<std::uint64_t> {
  static constexpr std::string_view name = "u64";
};
template <>
struct Expect<double> {
  static constexpr std::string_view name = "f64";
};

Result<std::string, std::string> read_string(const Json& v);
Result<bool, std::string> read_bool(const Json& v);
Result<std::int64_t, std::string> read_i64(const Json& v);
Result<std::uint64_t, std::string> read_u64(const Json& v);
Result<double, std::string> read_f64(const Json& v);

template <class T>
Result<T, std::string> read_value(const Json& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return read_string(v);
  else if constexpr (std::is_same_v<T, bool>)
    return read_bool(v);
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return read_i64(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return read_u64(v);
  else if constexpr (std::is_same_v<T, double>)
    return read_f64(v);
  else if constexpr (std::is_same_v<T, Json>)
    return v;
  else
    static_assert(sizeof(T) == 0, "unsupported field type");
}
}  // namespace json_detail

// Reads the fields of one JSON object that stands for a record. Construct it
// with `open`, which fails unless the value is an object.
class RecordReader {
 public:
  // `record_name` names the expected shape in the type error, e.g. "struct SyncPair".
  static Result<RecordReader, std::string> open(const Json& value, std::string_view record_name);

  // A key that must be present and hold a value of type T (null is a type error).
  template <class T>
  Result<T, std::string> required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return fail("missing field `" + std::string(key) + "`");
    return json_detail::read_value<T>(*v);
  }

  // A key that may be missing or null (both give none).
  template <class T>
  Result<std::optional<T>, std::string> optional(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = json_detail::read_value<T>(*v);
    if (!r) return fail(r.error());
    return std::optional<T>{std::move(*r)};
  }

  // A key that takes `fallback` when missing; when present it must hold a T.
  template <class T>
  Result<T, std::string> defaulted(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    return json_detail::read_value<T>(*v);
  }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json* find(std::string_view key) const;

 private:
  explicit RecordReader(const Json& object) : object_(&object) {}
  const Json* object_;
};

}  // namespace tolvaren
