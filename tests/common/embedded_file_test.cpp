#include "common/embedded_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolvaren::embedded {
std::span<const EmbeddedFile> common_test_fixture();
}

namespace tolvaren {
namespace {

std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVAREN_EMBED_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedFiles, TableHoldsEveryByteOfEachFileSortedByPath) {
  const auto table = embedded::common_test_fixture();
  const std::vector<std::string> names{"binary.bin", "empty.txt", "name with blank.txt", "sub/nested.css"};
  ASSERT_EQ(table.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(table[i].path, "/" + names[i]);
    const auto expected = read_fixture(names[i]);
    const auto* found = find_embedded_file(table, "/" + names[i]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(found->bytes.begin(), found->bytes.end()), expected);
  }
  EXPECT_EQ(read_fixture("binary.bin").size(), 771u);
  EXPECT_TRUE(find_embedded_file(table, "/empty.txt")->bytes.empty());
}

TEST(EmbeddedFiles, OnlyTheExactPathIsFound) {
  const auto table = embedded::common_test_fixture();
  for (const char* path : {"", "/", "binary.bin", "/BINARY.BIN", "/binary.bi", "/binary.bin/", "/sub", "/sub/",
                           "/sub/../binary.bin", "/name%20with%20blank.txt", "/zzz", "/a"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_embedded_file(table, path), nullptr);
  }
  EXPECT_EQ(find_embedded_file({}, "/binary.bin"), nullptr);
}

}  // namespace
}  // namespace tolvaren
