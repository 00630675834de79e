#include "common/json.h"

#include <gtest/gtest.h>

namespace tolvaren {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(parse_json_strict(R"({"x":[{"ID":"1","ID":"2"}]})").error(), "duplicate field `ID`");
  EXPECT_TRUE(parse_json_strict(R"({"a":{"b":1},"b":{"b":2}})").has_value());
}

TEST(StrictJson, RefusesTrailingTextAndKeepsValues) {
  EXPECT_FALSE(parse_json_strict(R"({"a":1} x)").has_value());
  EXPECT_FALSE(parse_json_strict("").has_value());
  auto v = parse_json_strict(" {\"a\":[1,2.5,\"s\",null,true]}\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"a":[1,2.5,"s",null,true]})");
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(StrictJson, RefusesNestingBeyondTheLimitWithAClearError) {
  constexpr std::size_t kMaxJsonDepth = 64;
  const std::string error = "JSON nested deeper than 64 levels";
  EXPECT_TRUE(parse_json_strict(nested_arrays(kMaxJsonDepth)).has_value());
  EXPECT_TRUE(parse_json_strict(nested_objects(kMaxJsonDepth)).has_value());
  EXPECT_EQ(parse_json_strict(nested_arrays(kMaxJsonDepth + 1)).error(), error);
  EXPECT_EQ(parse_json_strict(nested_objects(kMaxJsonDepth + 1)).error(), error);
  // Millions of levels: the reader stops at the limit instead of building
  // (and later recursing through) the whole document.
  EXPECT_EQ(parse_json_strict(nested_arrays(2'000'000)).error(), error);

  auto member = parse_json_members_strict(R"({"ok":1,"args":)" + nested_arrays(kMaxJsonDepth) + "}");
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().message, error);
  EXPECT_EQ(member.error().member, "args");
}

TEST(RecordReader, TellsMissingNullAndValueApart) {
  const Json v = Json::parse(R"({"s":"x","n":null,"i":-5,"b":true,"big":18446744073709551615})");
  auto r = RecordReader::open(v, "struct Thing");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->required<std::string>("s").value(), "x");
  EXPECT_EQ(r->required<std::string>("gone").error(), "missing field `gone`");
  EXPECT_EQ(r->required<std::string>("n").error(), "invalid type: null, expected a string");
  EXPECT_EQ(r->optional<std::string>("n").value(), std::nullopt);
  EXPECT_EQ(r->optional<std::int64_t>("gone").value(), std::nullopt);
  EXPECT_EQ(r->optional<std::int64_t>("i").value(), -5);
  EXPECT_EQ(r->defaulted<std::int64_t>("gone", 7).value(), 7);
  EXPECT_EQ(r->defaulted<std::int64_t>("n", 7).error(), "invalid type: null, expected i64");
  EXPECT_EQ(r->required<std::int64_t>("s").error(), "invalid type: string \"x\", expected i64");
  EXPECT_EQ(r->required<std::string>("b").error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(r->required<std::int64_t>("big").error(), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(r->required<std::uint64_t>("i").error(), "invalid value: integer `-5`, expected u64");
}

TEST(RecordReader, NamesTheRecordWhenTheValueIsNotAnObject) {
  EXPECT_EQ(RecordReader::open(Json("abc"), "struct SyncPair").error(),
            "invalid type: string \"abc\", expected struct SyncPair");
  EXPECT_EQ(RecordReader::open(Json::array(), "struct Resp").error(), "invalid type: sequence, expected struct Resp");
}

TEST(JsonForms, FreeFormObjectsSortKeysAndRecordsKeepFieldOrder) {
  Json free;
  free["zeta"] = 1;
  free["alpha"] = 2;
  EXPECT_EQ(free.dump(), R"({"alpha":2,"zeta":1})");
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(record.dump(), R"({"zeta":1,"alpha":2})");
}

}  // namespace
}  // namespace tolvaren
