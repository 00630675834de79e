#include "lib/embedded_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace tolvaren::embedded {
std::span<const EmbeddedFile> lib_test_brotli_fixture();
}

namespace tolvaren::lib {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVAREN_EMBED_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, CompressedTableServesEveryByteOfEachFile) {
  const EmbeddedAssets assets(embedded::lib_test_brotli_fixture());
  for (const std::string name : {"binary.bin", "empty.txt", "name with blank.txt", "sub/nested.css"}) {
    SCOPED_TRACE(name);
    const auto served = assets.read("/" + name);
    ASSERT_TRUE(served.has_value()) << served.error().message();
    EXPECT_EQ(served->body, read_fixture(name));
    // Stored compressed, not as the file's own bytes.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(find_embedded_file(assets.files(), "/" + name)->bytes.data()),
                          find_embedded_file(assets.files(), "/" + name)->bytes.size()),
              served->body);
  }
  EXPECT_EQ(assets.read("/sub/nested.css")->mime_type, "text/css");
}

TEST(EmbeddedAssets, AbsentPathAnswersNone) {
  const EmbeddedAssets assets(embedded::lib_test_brotli_fixture());
  EXPECT_FALSE(assets.load("/missing.html").has_value());
  EXPECT_FALSE(assets.load("binary.bin").has_value());
  const auto error = assets.read("/missing.html").error();
  EXPECT_EQ(error.kind, AssetError::Kind::NotFound);
  EXPECT_EQ(error.message(), "No embedded file /missing.html");
}

TEST(EmbeddedAssets, EntryThatIsNotOneWholeBrotliStreamIsRefused) {
  const auto* good = find_embedded_file(embedded::lib_test_brotli_fixture(), "/binary.bin");
  ASSERT_NE(good, nullptr);
  const std::vector<std::uint8_t> whole(good->bytes.begin(), good->bytes.end());
  // Brotli carries no checksum: a changed literal decodes to other bytes, so
  // only damage the decoder can see is refused (here the stream header).
  std::vector<std::uint8_t> flipped = whole;
  flipped[0] ^= 0xff;
  const std::vector<std::uint8_t> garbage(16, 0xff);
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 3);
  const std::vector<std::uint8_t> plain{'<', 'h', 't', 'm', 'l', '>'};
  const std::vector<std::uint8_t> nothing;
  // Sorted by path, as a generated table is.
  const std::vector<EmbeddedFile> table{
      {"/a-flipped", flipped},   {"/b-nothing", nothing},     {"/c-plain", plain}, {"/d-garbage", garbage},
      {"/d-trailing", trailing}, {"/e-truncated", truncated}, {"/f-whole", whole},
  };
  const EmbeddedAssets assets(table);
  for (const char* path : {"/a-flipped", "/b-nothing", "/c-plain", "/d-garbage", "/d-trailing", "/e-truncated"}) {
    SCOPED_TRACE(path);
    const auto refused = assets.read(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AssetError::Kind::Corrupt);
    EXPECT_TRUE(refused.error().message().starts_with(std::string("Embedded file ") + path + " is corrupt: "))
        << refused.error().message();
    EXPECT_FALSE(assets.load(path).has_value());
  }
  EXPECT_EQ(assets.read("/f-whole")->body, read_fixture("binary.bin"));
}

TEST(EmbeddedAssets, MimeTypeFollowsTheExtension) {
  const struct {
    const char* path;
    const char* mime_type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/app.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/fonts/Inter.woff2", "font/woff2"},
      {"/fonts/x.woff", "font/woff"},
      {"/fonts/x.ttf", "font/ttf"},
      {"/fonts/x.eot", "application/vnd.ms-fontobject"},
      {"/logo.PNG", "image/png"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/a.b/noext", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for_path(c.path), c.mime_type);
  }
}

TEST(FrontendAssets, PlaceholderPageLoadsItsOwnFilesAndHasNoInlineScript) {
  const auto assets = frontend_assets();
  const auto page = assets.load("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_NE(page->body.find("<title>Tolvaren</title>"), std::string::npos);

  // Every script comes from a file, and no element carries an event handler:
  // the policy would block either, and the page would silently break.
  const std::regex script_tag(R"(<script\b[^>]*>)", std::regex::icase);
  int scripts = 0;
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), script_tag), end; it != end; ++it, ++scripts) {
    EXPECT_NE(it->str().find("src="), std::string::npos) << it->str();
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_FALSE(std::regex_search(page->body, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
  EXPECT_EQ(page->body.find("javascript:"), std::string::npos);

  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  int references = 0;
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), reference), end; it != end; ++it, ++references) {
    SCOPED_TRACE((*it)[1].str());
    const auto asset = assets.load((*it)[1].str());
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->body.empty());
  }
  EXPECT_GE(references, 3);
  EXPECT_NE(assets.load("/app.js")->body.find("settings_get_all"), std::string::npos);
}

}  // namespace
}  // namespace tolvaren::lib
