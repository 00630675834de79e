/*
 * Checks digests against one table of fixed values, for strings in memory through typed_hash_hex
 * and for files through hash_file_once. The same table is used again with BLAKE3 asked for in the
 * same call, so neither digest may disturb the other. The last tests cover type names that are not
 * computed here and a file that does not exist.
 */
#include "sync_engine/planning/typed_hash.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

// Digests as rclone 1.60 lists them for the same bytes.
struct Vector {
  const char* type;
  const char* of_x;        // "x"
  const char* of_pattern;  // "abcdefghij" 20 times
  const char* of_long;     // 70,000 bytes (i * 7 + 3) % 251: more than one read buffer
};

// md5 must stay first, because the md5-only call further down is compared with kVectors[0]. The
// type names are passed on exactly as spelled here, mixed case included.
constexpr Vector kVectors[] = {
    {"md5", "9dd4e461268c8034f5c8564e155c67a6", "9672d27dc1fd1ee79a970bad8c5aec30",
     "e488857b8555cc8fcd90e8d808947de1"},
    {"sha1", "11f6ad8ec52a2984abaafd7c3b516503785c2072", "a479b92697a6453a1b63833b1301c3dbecc97bce",
     "2f60947415c4b41348f2f9543778b87210154c4f"},
    {"SHA256", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881",
     "5d21f71a6600f3754431bf20ce4c69e7ff23f66d3140b8a8346e5e26eab201dc",
     "8df438976bca269929b9e1968aa7dafebf3fe3a8b4bbc1abbc56a7ed0eb4bb66"},
    {"crc32", "8cdc1683", "5d360330", "bf927b1a"},
    {"QuickXor", "7800000000000000000000000100000000000000", "ea641493f7156dcb915ff820c1a03a78d527658d",
     "007dd38c4f2ec7fe555b51708069ce2a0ce8acfa"},
};

// The bytes run 3, 10, 17 and so on, and repeat after 251 because 7 and 251 share no factor.
// 70,000 bytes are 278 whole rounds and 222 bytes more.
std::string long_content() {
  std::string out(70000, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + 3) % 251);
  return out;
}

TEST(TypedHash, DigestsAreRclonesForTheSameBytes) {
  testing::TempDir dir("typed-hash");
  const auto file = dir.path() / "long.bin";
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before anything hashes the file.
  std::ofstream(file, std::ios::binary) << long_content();
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "abcdefghij";
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.type);
    EXPECT_TRUE(computes_typed_hash(v.type));
    EXPECT_EQ(typed_hash_hex(v.type, "x"), v.of_x);
    EXPECT_EQ(typed_hash_hex(v.type, pattern), v.of_pattern);
    EXPECT_EQ(hash_file_once(file, false, std::string(v.type)).value().typed, v.of_long);
  }
}

TEST(TypedHash, OneReadGivesBlake3AndTheTypedDigestOfTheSameBytes) {
  testing::TempDir dir("typed-hash");
  const auto file = dir.path() / "long.bin";
  std::ofstream(file, std::ios::binary) << long_content();
  const std::string blake3 = hash_file(file).value();
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.type);
    const FileDigests both = hash_file_once(file, true, std::string(v.type)).value();
    ASSERT_TRUE(both.blake3);
    EXPECT_EQ(to_hex(*both.blake3), blake3);
    EXPECT_EQ(both.typed, v.of_long);
  }
  // Either digest can be left out: without a type, typed stays empty, and with false, blake3 does.
  const FileDigests only_blake3 = hash_file_once(file, true, std::nullopt).value();
  EXPECT_EQ(to_hex(only_blake3.blake3.value()), blake3);
  EXPECT_FALSE(only_blake3.typed);
  const FileDigests only_typed = hash_file_once(file, false, std::string("md5")).value();
  EXPECT_FALSE(only_typed.blake3);
  EXPECT_EQ(only_typed.typed, kVectors[0].of_long);
}

TEST(TypedHash, OtherTypesAreLeftToRclone) {
  // blake3 is refused as a type name too; hash_file_once takes it through its flag instead.
  for (const char* type : {"dropbox", "whirlpool", "xxh128", "blake3", ""}) EXPECT_FALSE(computes_typed_hash(type));
}

TEST(TypedHash, MissingFileFails) {
  testing::TempDir dir("typed-hash");
  auto digest = hash_file_once(dir.path() / "none", false, std::string("md5"));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), HashError::Kind::Io);
}

}  // namespace
}  // namespace tolvaren::sync_engine
