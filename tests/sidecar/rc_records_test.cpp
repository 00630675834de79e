// Reading rclone's replies into records: the strict reader refuses what rclone
// would never send in one shape and accepts what it does send.
#include <gtest/gtest.h>

#include "common/json.h"
#include "sidecar/rc_records.h"

namespace tolvaren::sidecar {
namespace {

// Runs JSON text through the strict parser and a record's own read, then checks either the fields
// that come out or the wording of the refusal. read_text is the shared path: a parse error and a
// read error both come back as its string error, so a case tells them apart by their text alone.
// Item cases extend one base item through item_with, while statistics, jobs and one-field replies
// are spelled out in full. The write test goes the other way and compares the dumped text exactly.
template <class Record>
Result<Record, std::string> read_text(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return fail(json.error());
  return Record::read(*json);
}

// Left without its closing brace, so that item_with can add fields before closing it. It has no ID
// and no Hashes, which lets the plain case check how their absence reads.
constexpr std::string_view kItem =
    R"({"Path":"a/b.txt","Name":"b.txt","Size":6,"MimeType":"text/plain","ModTime":"2024-01-02T03:04:05Z",)"
    R"("IsDir":false)";

// Pass `extra` without a leading comma or closing brace: `"ID":"x1"` turns the end into
// `"IsDir":false,"ID":"x1"}`. An empty `extra` adds no comma, since a trailing one would not be
// valid JSON. A key already in kItem is repeated, not replaced, and the duplicate cases rely on
// that.
std::string item_with(std::string_view extra) {
  std::string out(kItem);
  if (!extra.empty()) out += std::string(",") + std::string(extra);
  return out + "}";
}

TEST(ListItemRead, ReadsRcloneKeysAndEitherSpellingOfTheId) {
  auto plain = read_text<ListItem>(item_with(""));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->path, "a/b.txt");
  EXPECT_EQ(plain->name, "b.txt");
  EXPECT_EQ(plain->size, 6);
  EXPECT_EQ(plain->mod_time, "2024-01-02T03:04:05Z");
  EXPECT_FALSE(plain->id);
  EXPECT_TRUE(plain->hashes.empty());

  auto upper = read_text<ListItem>(item_with(R"("ID":"x1")"));
  auto mixed = read_text<ListItem>(item_with(R"("Id":"x1")"));
  ASSERT_TRUE(upper && mixed);
  EXPECT_EQ(upper->id, "x1");
  // Comparing whole records shows that the spelling of the key leaves no trace in the result.
  EXPECT_EQ(*upper, *mixed);

  // The unknown key holds an array, so this also shows that unknown keys are passed over whatever
  // their type.
  auto hashes = read_text<ListItem>(item_with(R"("Hashes":{"md5":"abc","sha1":"def"},"Unknown":[1])"));
  ASSERT_TRUE(hashes) << hashes.error();
  EXPECT_EQ(hashes->hashes.at("md5"), "abc");
  EXPECT_EQ(hashes->hashes.at("sha1"), "def");
}

TEST(ListItemRead, RefusesMalformedItems) {
  struct Case {
    std::string text;
    std::string error;
  };
  // `ID` and `Id` fill the same field, so giving both is a duplicate even though the JSON keys
  // differ, and it is reported under `ID`. A size of 1.5 is refused, not cut to 1. One bad value
  // inside Hashes refuses the whole item.
  const std::vector<Case> cases{
      {item_with(R"("ID":"a","Id":"b")"), "duplicate field `ID`"},
      {item_with(R"("Name":"again")"), "duplicate field `Name`"},
      {R"({"Path":"a","Name":"a","Size":1.5,"MimeType":"","ModTime":"","IsDir":false})", "expected i64"},
      {R"({"Path":"a","Name":"a","MimeType":"","ModTime":"","IsDir":false})", "missing field `Size`"},
      {item_with(R"("Hashes":{"md5":5})"), "expected a string"},
      {item_with(R"("ID":7)"), "expected a string"},
      {"[1]", "expected struct ListItem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto item = read_text<ListItem>(c.text);
    ASSERT_FALSE(item);
    // Looks for the expected text anywhere in the error, so the wording around it is left open.
    EXPECT_NE(item.error().find(c.error), std::string::npos) << item.error();
  }
}

TEST(ListItemRead, MimeTypeMayBeMissingOnlyWhereTheListingLeftItOut) {
  constexpr std::string_view without = R"({"Path":"a","Name":"a","Size":1,"ModTime":"t","IsDir":false})";
  struct Case {
    std::string text;
    MimeTypeKey key;
    std::string error;  // empty: read, with `mime`
    std::string mime;
  };
  // The key setting decides only what a missing MimeType means: an error, or an empty string. A
  // MimeType that is present is read the same way, so the number 7 is refused even under Optional.
  const std::vector<Case> cases{
      {std::string(without), MimeTypeKey::Required, "missing field `MimeType`", ""},
      {std::string(without), MimeTypeKey::Optional, "", ""},
      {item_with(""), MimeTypeKey::Optional, "", "text/plain"},
      {R"({"Path":"a","Name":"a","Size":1,"MimeType":7,"ModTime":"t","IsDir":false})", MimeTypeKey::Optional,
       "expected a string", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto json = parse_json_strict(c.text);
    ASSERT_TRUE(json);
    // Calls read directly because read_text has no way to pass the key setting.
    auto item = ListItem::read(*json, c.key);
    // An empty `error` marks a case that must succeed. The continue keeps refused cases away from
    // the checks below, which dereference the item.
    if (!c.error.empty()) {
      ASSERT_FALSE(item);
      EXPECT_NE(item.error().find(c.error), std::string::npos) << item.error();
      continue;
    }
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->mime_type, c.mime);
  }
}

// The size has to stay signed for -1 to survive, and an ID of null must read like an absent one,
// not as a type error.
TEST(ListItemRead, NegativeSizeAndNullIdAreRcloneValues) {
  auto item =
      read_text<ListItem>(R"({"Path":"a","Name":"a","Size":-1,"MimeType":"","ModTime":"","IsDir":true,"ID":null})");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->size, -1);
  EXPECT_FALSE(item->id);
}

TEST(ListItemWrite, KeepsRcloneKeysInFieldOrder) {
  // The values are positional, so reordering the fields of ListItem changes what this line means.
  // The exact comparison also fixes the place of ID between Name and Size.
  ListItem item{"a/b", "b", "id1", 3, "text/plain", "2024-01-02T03:04:05Z", false, {{"md5", "x"}}};
  EXPECT_EQ(item.to_json().dump(), R"({"Path":"a/b","Name":"b","ID":"id1","Size":3,"MimeType":"text/plain",)"
                                   R"("ModTime":"2024-01-02T03:04:05Z","IsDir":false,"Hashes":{"md5":"x"}})");
}

TEST(RcStatsRead, TransfersMayBeAbsentOrNull) {
  // Each tail brings its own comma, so the empty one leaves the object ending after `transfers`.
  // Both forms must give no list at all, which is distinct from an empty list.
  for (std::string_view tail : {"", R"(,"transferring":null)"}) {
    auto stats =
        read_text<RcStats>(std::string(R"({"speed":0,"bytes":5,"errors":1,"transfers":2)") + std::string(tail) + "}");
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_FALSE(stats->transferring);
    EXPECT_EQ(stats->bytes, 5u);
  }
  auto busy = read_text<RcStats>(R"({"speed":1.5,"bytes":5,"errors":0,"transfers":0,"transferring":[)"
                                 R"({"name":"a.bin","size":100,"bytes":40,"speed":2.5,"percentage":40,"eta":3}]})");
  ASSERT_TRUE(busy) << busy.error();
  ASSERT_TRUE(busy->transferring);
  // Stops the test unless there is exactly one entry, because indexing an empty vector is
  // undefined.
  ASSERT_EQ(busy->transferring->size(), 1u);
  EXPECT_EQ((*busy->transferring)[0].name, "a.bin");
  EXPECT_EQ((*busy->transferring)[0].percentage, 40);
  EXPECT_DOUBLE_EQ(busy->speed, 1.5);
}

// A transfer needs only its name and size here; bytes, speed and percentage fall back to zero when
// their keys are absent.
TEST(RcStatsRead, QueuedTransferHasMovedNothingYet) {
  // What rclone 1.60 sends while a transfer waits for its first byte.
  auto stats = read_text<RcStats>(
      R"({"speed":0,"bytes":0,"errors":0,"transfers":0,"transferring":[{"name":"big.bin","size":2097152}]})");
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_TRUE(stats->transferring);
  const RcTransfer& t = stats->transferring->front();
  EXPECT_EQ(t.name, "big.bin");
  EXPECT_EQ(t.size, 2097152u);
  EXPECT_EQ(t.bytes, 0u);
  EXPECT_EQ(t.speed, 0.0);
  EXPECT_EQ(t.percentage, 0);
}

TEST(RcStatsRead, RefusesMalformedStatistics) {
  // A fault inside one transfer refuses the whole statistics record. The percentage is limited by
  // its type, not by 100: a u8 ends at 255, so 300 is out of range. Likewise -5 fails because
  // bytes is unsigned.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"bytes":5,"errors":1,"transfers":2})", "missing field `speed`"},
      {R"({"speed":0,"bytes":-5,"errors":1,"transfers":2})", "expected u64"},
      {R"({"speed":0,"bytes":0,"errors":0,"transfers":0,"transferring":[)"
       R"({"name":"a","size":1,"bytes":1,"speed":0,"percentage":300}]})",
       "expected u8"},
      {R"({"speed":0,"bytes":0,"errors":0,"transfers":0,"transferring":[{"name":"a"}]})", "missing field `size`"},
      {R"({"speed":0,"bytes":0,"errors":0,"transfers":0,"transferring":[{"size":1}]})", "missing field `name`"},
      {R"({"speed":"fast","bytes":0,"errors":0,"transfers":0})", "expected f64"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto stats = read_text<RcStats>(text);
    ASSERT_FALSE(stats);
    EXPECT_NE(stats.error().find(error), std::string::npos) << stats.error();
  }
}

// `error` may be left out and reads as empty, while `finished` may not. The extra `output` object
// is passed over.
TEST(JobInfoRead, ErrorDefaultsToEmpty) {
  auto job = read_text<JobInfo>(R"({"id":7,"finished":true,"success":false,"duration":0.5,"output":{}})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->id, 7u);
  EXPECT_TRUE(job->finished);
  EXPECT_FALSE(job->success);
  EXPECT_EQ(job->error, "");

  auto missing = read_text<JobInfo>(R"({"id":7,"success":false,"duration":0.5})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `finished`");
}

TEST(RespRead, OneFieldWrappers) {
  // An item of null and a missing item both read as a successful reply without an item, so neither
  // is an error.
  auto no_item = read_text<StatResp>(R"({"item":null})");
  ASSERT_TRUE(no_item);
  EXPECT_FALSE(no_item->item);
  auto absent = read_text<StatResp>("{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->item);

  auto hashes = read_text<FsInfoResp>(R"({"Features":{},"Name":"local"})");
  ASSERT_TRUE(hashes);
  EXPECT_TRUE(hashes->hashes.empty());

  // The third case shows an error from inside a ListItem coming up through the list. The last one
  // names the struct plainly as Resp, not after the wrapper being read.
  const std::vector<std::pair<std::string, std::string>> failures{
      {"{}", "missing field `list`"},
      {R"({"list":{}})", "expected a sequence"},
      {R"({"list":[{"Path":"a"}]})", "missing field `Name`"},
      {R"([])", "expected struct Resp"},
  };
  for (const auto& [text, error] : failures) {
    SCOPED_TRACE(text);
    auto list = read_text<ListResp>(text);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().find(error), std::string::npos) << list.error();
  }

  // These compare the complete error, so text added around it would fail them.
  EXPECT_EQ(read_text<JobIdResp>("{}").error(), "missing field `jobid`");
  EXPECT_EQ(read_text<HashsumResp>(R"({"hash":"a","hash":"b"})").error(), "duplicate field `hash`");
  EXPECT_EQ(read_text<ListRemotesResp>("{}").error(), "missing field `remotes`");
  EXPECT_EQ(read_text<JobIdResp>(R"({"jobid":12})")->jobid, 12u);
}

}  // namespace
}  // namespace tolvaren::sidecar
