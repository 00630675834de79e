/*
 * Checks the small value rules behind comparing local and remote files: times, joined paths, typed
 * hashes, the JSON of a diff entry, the record of what a plan saw, error texts and counters. Most
 * tests are tables of inputs and exact results, where each row holds one edge of a rule. Texts are
 * compared in full, so a change in key order, letter case or spacing fails here.
 */
#include <gtest/gtest.h>

#include "sync_engine/core/differ.h"

namespace tolvaren::sync_engine {
namespace {

TEST(ModTimesEqual, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T12:00:02+02:00", true},  // 2 s apart in UTC
      {"2024-05-01T10:00:00.9Z", "2024-05-01T10:00:03.1Z", false},  // fractions dropped first: 3 counts
      {"2024-05-01T10:00:00.0Z", "2024-05-01T10:00:02.9Z", true},
      {"2024-05-01T10:00:03Z", "2024-05-01T10:00:00Z", false},
      {"2024-05-01T10:00:02Z", "2024-05-01T10:00:00Z", true},
      {"2024-05-01t10:00:00z", "2024-05-01 10:00:01+00:00", true},
      {"2024-05-01T10:20:30.123456700+00:00", "2024-05-01T10:20:30Z", true},
      {"2024-05-01T10:20:30.123456789+00:00", "2024-05-01T10:20:32.999999999+00:00", true},
      {"2024-05-01T23:59:59+00:00", "2024-05-02T00:00:01+00:00", true},  // across a day
      {"1969-12-31T23:59:59.5Z", "1970-01-01T00:00:01.5Z", true},        // before the epoch
      {"not a time", "not a time", true},                                // identical texts
      {"not a time", "not a time either", false},
      {"2024-05-01T10:00:00Z", "garbage", false},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00Z", false},  // no offset: not RFC 3339
      {"", "", true},
      {"", "2024-05-01T10:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(mod_times_equal(c.a, c.b), c.equal);
    // The comparison must not depend on which side comes first.
    EXPECT_EQ(mod_times_equal(c.b, c.a), c.equal);
  }
}

// Trailing slashes of the base and leading slashes of the relative path give way to a single
// slash, and a slash at the end of the relative path stays. An empty part adds no slash, but a
// base of "/" still puts one in front.
TEST(JoinRemoteRelative, Table) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"Backup/", "/docs/a.txt", "Backup/docs/a.txt"},
      {"", "/a", "a"},
      {"Backup//", "", "Backup"},
      {"Backup", "a.txt", "Backup/a.txt"},
      {"/", "a.txt", "/a.txt"},  // the base keeps its leading slash; only trailing ones go
      {"", "", ""},
      {"a/b", "//c/d/", "a/b/c/d/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
    EXPECT_EQ(join_remote_relative(c.base, c.relative), c.joined);
  }
}

TEST(TypedHashes, FormatLowerCasesBothPartsAndTrimsNothing) {
  EXPECT_EQ(format_typed_hash("MD5", "ABCDEF"), "md5:abcdef");
  EXPECT_EQ(format_typed_hash("sha1", " x "), "sha1: x ");
}

// The case of the type is ignored on both sides, in the item's list and in the request, and the
// result is in lower case either way.
TEST(TypedHashes, RemoteHashOfTypeIgnoresCaseOfTheName) {
  RemoteFile item;
  item.hashes = {{"MD5", "AAAA"}, {"sha1", "bbbb"}};
  EXPECT_EQ(remote_hash_of_type(item, "md5"), "md5:aaaa");
  EXPECT_EQ(remote_hash_of_type(item, "SHA1"), "sha1:bbbb");
  EXPECT_EQ(remote_hash_of_type(item, "crc32"), std::nullopt);
  EXPECT_EQ(remote_hash_of_type(RemoteFile{}, "md5"), std::nullopt);
}

// A stored hash is used only if the type before its first colon is the one asked for and something
// other than blanks follows. Blanks matter for that check alone: "md5:   " gives nothing, yet " ab
// " comes back with its blanks.
TEST(TypedHashes, StoredRemoteHashOfTypeTable) {
  struct Case {
    std::optional<std::string> stored;
    const char* type;
    std::optional<std::string> expected;
  } cases[] = {
      {"MD5:0123ABCD", "md5", "md5:0123abcd"}, {"md5:0123abcd", "MD5", "md5:0123abcd"},
      {"sha1:0123abcd", "md5", std::nullopt},  // another type: rclone must hash the local file
      {std::nullopt, "md5", std::nullopt},     {"0123abcd", "md5", std::nullopt},  // no colon
      {"md5:", "md5", std::nullopt},           {"md5:   ", "md5", std::nullopt},
      {"md5: ab ", "md5", "md5: ab "},  // kept untrimmed
      {"md5:a:b", "md5", "md5:a:b"},    // the first colon splits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    db::FileMetadata row;
    row.remote_hash = c.stored;
    EXPECT_EQ(stored_remote_hash_of_type(row, c.type), c.expected);
  }
}

// An absent source path drops its key, while an absent hash is written as null. An empty time and
// a size of 0 are written like other values, as the conflict entry shows.
TEST(DiffEntryJson, KeysInFieldOrderSourcePathOmittedHashNull) {
  DiffEntry plain{"docs/a.txt", std::nullopt, 12, "2024-05-01T10:00:00+00:00", std::nullopt, Direction::ToLocal};
  EXPECT_EQ(to_json(plain).dump(),
            R"({"relativePath":"docs/a.txt","size":12,"modTime":"2024-05-01T10:00:00+00:00","hash":null,)"
            R"("direction":"to_local"})");
  DiffEntry rename{"b.txt", "a.txt", 3, "t", std::string(64, 'a'), Direction::ToRemote};
  EXPECT_EQ(to_json(rename).dump(), R"({"relativePath":"b.txt","sourcePath":"a.txt","size":3,"modTime":"t","hash":")" +
                                        std::string(64, 'a') + R"(","direction":"to_remote"})");
  DiffEntry conflict{"c", std::nullopt, 0, "", std::nullopt, Direction::Conflict};
  EXPECT_EQ(to_json(std::vector<DiffEntry>{conflict}).dump(),
            R"([{"relativePath":"c","size":0,"modTime":"","hash":null,"direction":"conflict"}])");
  EXPECT_EQ(to_json(std::vector<DiffEntry>{}).dump(), "[]");
}

// The batch stores what the plan saw exactly: "nothing there" is not "none"
// (a conflict's), and a file's record keeps every field, even one that reads
// as absent beside a size.
TEST(SeenAtPlan, GivesBackTheRecordItWasMadeFrom) {
  const std::vector<std::optional<db::SeenDestination>> records{
      std::nullopt,
      db::SeenDestination{},
      db::SeenDestination{true, 7, "2026-01-01T00:00:00Z", "md5:abc"},
      db::SeenDestination{true, 0, "", std::nullopt},
      db::SeenDestination{false, 3, "", std::nullopt},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The bool tells whether there is a record, not whether a file was there: a default
    // SeenDestination still gives true.
    const SeenAtPlan seen(records[i]);
    EXPECT_EQ(seen.record(), records[i]) << i;
    EXPECT_EQ(static_cast<bool>(seen), records[i].has_value()) << i;
    // Each record is compared with every other, so two that were stored alike would show up as
    // equal where i and j differ.
    for (std::size_t j = 0; j < records.size(); ++j) EXPECT_EQ(seen == SeenAtPlan(records[j]), i == j) << i << j;
  }
}

// The prefix comes from the kind of error and the given text follows unchanged, even when it
// starts with a prefix of its own. An io error takes its text from the error code.
TEST(DiffError, DisplayTexts) {
  EXPECT_EQ(DiffError::rclone("API error: boom").message(), "rclone error: API error: boom");
  EXPECT_EQ(DiffError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "IO error: No such file or directory");
  EXPECT_EQ(DiffError::hash("IO error on /x: Is a directory").message(), "Hash error: IO error on /x: Is a directory");
  EXPECT_EQ(DiffError::database("Pool error: timed out").message(), "Database error: Pool error: timed out");
}

// The steps share one total, so their order matters. Plain arithmetic would wrap the first sum to
// 3 and turn the last 0 - 1 into UINT64_MAX.
TEST(Counters, SaturateInsteadOfWrapping) {
  std::uint64_t total = UINT64_MAX - 1;
  saturating_add(total, 5);
  EXPECT_EQ(total, UINT64_MAX);
  saturating_sub(total, UINT64_MAX);
  EXPECT_EQ(total, 0u);
  saturating_sub(total, 1);
  EXPECT_EQ(total, 0u);
}

}  // namespace
}  // namespace tolvaren::sync_engine
