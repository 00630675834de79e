/*
 * Reads files out of tables of Brotli-compressed entries and checks what comes back: the exact
 * bytes with a MIME type, or an error that tells an absent file from a corrupt one. A small
 * fixture table serves the plain cases, and a table built by hand around damaged data provokes the
 * refusals. The last test follows the application's real page from index.html to the scripts and
 * style sheets it names, and from the sheets to their fonts, loading each from the same assets.
 */
#include "lib/embedded_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace tolvaren::embedded {
// The paths in this table begin with a slash, while read_fixture takes the same names without one.
std::span<const EmbeddedFile> lib_test_brotli_fixture();
}

namespace tolvaren::lib {
namespace {

// Binary mode keeps the bytes as they are on disk. The check is an EXPECT because an ASSERT
// returns without a value, which a function returning a string does not allow.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVAREN_EMBED_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The empty file matters here: it is stored as a short stream that decodes to nothing, so its
// stored bytes still differ from its body. An entry of no bytes at all is corrupt instead, as a
// later test shows.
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
  // The file exists as "/binary.bin"; the lookup does not supply the missing slash.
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
  // The stream itself is intact and decodes fully, so this is refused only if the reader also
  // checks that no input is left over.
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0x00);
  // Without its last three bytes the stream ends while the decoder still expects input, so output
  // gained up to there must not be served as the file.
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
    // Through load a corrupt entry looks just like an absent one; only read says which it was.
    EXPECT_FALSE(assets.load(path).has_value());
  }
  // Damaged neighbours do not spoil a good entry of the same table.
  EXPECT_EQ(assets.read("/f-whole")->body, read_fixture("binary.bin"));
}

TEST(EmbeddedAssets, MimeTypeFollowsTheExtension) {
  // Letter case is ignored, as "/logo.PNG" shows, and only the last extension counts, so
  // "/archive.tar.gz" is judged by "gz". The dot in "/a.b/noext" belongs to a folder and gives no
  // extension.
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

// The attribute values of `attribute` in every tag that matches `tag`.
std::vector<std::string> attribute_values(const std::string& html, const std::string& tag,
                                          const std::string& attribute) {
  std::vector<std::string> values;
  const std::regex tag_pattern("<" + tag + R"(\b[^>]*>)", std::regex::icase);
  // The blank required before the name keeps "data-src" from passing for "src". From <script
  // type="module" src="/a.js"> the group takes /a.js; values without double quotes are not found.
  const std::regex value_pattern("\\s" + attribute + R"re(="([^"]*)")re", std::regex::icase);
  for (std::sregex_iterator it(html.begin(), html.end(), tag_pattern), end; it != end; ++it) {
    std::smatch value;
    // The match points into this string, so it needs a named copy that lives until the value is
    // read.
    const std::string element = it->str();
    if (std::regex_search(element, value, value_pattern)) values.push_back(value[1].str());
  }
  return values;
}

TEST(FrontendAssets, ThePageLoadsOnlyItsOwnFilesAndHasNoInlineScript) {
  const auto assets = frontend_assets();
  const auto page = assets.load("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_NE(page->body.find("<title>Tolvaren</title>"), std::string::npos);
  EXPECT_NE(page->body.find(R"(<div id="app"></div>)"), std::string::npos);

  // Every script comes from a file, and no element carries an event handler:
  // the policy would block either, and the page would silently break.
  const std::regex script_tag(R"(<script\b[^>]*>)", std::regex::icase);
  int scripts = 0;
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), script_tag), end; it != end; ++it, ++scripts) {
    EXPECT_NE(it->str().find("src="), std::string::npos) << it->str();
  }
  // Without a script the loop above would have checked nothing and passed.
  EXPECT_GE(scripts, 1);
  EXPECT_FALSE(std::regex_search(page->body, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
  EXPECT_EQ(page->body.find("javascript:"), std::string::npos);
  EXPECT_EQ(page->body.find("style="), std::string::npos);

  // Everything the page names is in the table, and so is everything its
  // style sheets name (the fonts).
  std::vector<std::string> referenced = attribute_values(page->body, "script", "src");
  const auto sheets = attribute_values(page->body, "link", "href");
  referenced.insert(referenced.end(), sheets.begin(), sheets.end());
  int fonts = 0;
  for (const auto& path : referenced) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(path.starts_with("/")) << "a file of the page's own origin";
    const auto asset = assets.load(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->body.empty());
    if (asset->mime_type != "text/css") continue;
    // For url("/fonts/a.woff2") the group takes /fonts/a.woff2, with or without the quotes.
    const std::regex url(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re");
    for (std::sregex_iterator it(asset->body.begin(), asset->body.end(), url), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      // A data URL carries its content in itself, so the table has no entry for it.
      if (target.starts_with("data:")) continue;
      SCOPED_TRACE(target);
      // The target is looked up just as the sheet writes it, not resolved against the sheet's
      // folder, so sheets have to name their files from the root.
      const auto file = assets.load(target);
      ASSERT_TRUE(file.has_value());
      EXPECT_FALSE(file->body.empty());
      // Counts references, so a font named twice counts twice.
      if (file->mime_type == "font/woff2") ++fonts;
    }
  }
  EXPECT_GE(sheets.size(), 1U);
  EXPECT_GE(fonts, 2) << "Inter and the icon font";

  // The entry script is the real page: its first command is the settings.
  const auto entries = attribute_values(page->body, "script", "src");
  ASSERT_FALSE(entries.empty());
  const auto entry = assets.load(entries.front());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->mime_type, "text/javascript");
  EXPECT_NE(entry->body.find("settings_get_all"), std::string::npos);
  EXPECT_EQ(entry->body.find("new Function("), std::string::npos) << "the policy refuses eval";
}

}  // namespace
}  // namespace tolvaren::lib
