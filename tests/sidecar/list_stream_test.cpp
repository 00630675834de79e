// A listing read as it arrives must read exactly like the whole reply: the
// same items, or a failure where the whole reply fails, wherever the pieces
// happen to break.
#include "sidecar/list_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvaren::sidecar {
namespace {

// Feeds ListItemStream the same text cut into pieces of several sizes, then checks the items
// handed over and whether the read as a whole succeeds. JSON replies are judged against
// parse_json_strict and ListResp::read, while the two bare-array shapes are judged against tables
// of expected results. A read counts as good when each feed() and the closing finish() succeed.
// Items handed over before a failure stay with the callback, so success has to be checked apart
// from them.
struct Streamed {
  std::vector<ListItem> items;
  bool ok = false;
};

// Items collected before a refusal are returned with ok still false, so a caller must look at ok
// first. substr() clamps the last piece: 10 bytes in pieces of 3 arrive as 3, 3, 3 and 1.
Streamed stream_in_pieces(std::string_view body, std::size_t piece) {
  Streamed out;
  ListItemStream stream([&](ListItem&& item) { out.items.push_back(std::move(item)); });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!stream.feed(body.substr(at, piece))) return out;
  }
  // A body cut short can look sound up to its last byte, so the verdict has to wait for finish(),
  // which knows that nothing more is coming.
  out.ok = static_cast<bool>(stream.finish());
  return out;
}

TEST(ListItemStream, ReadsLikeTheWholeReplyAtEveryPieceSize) {
  const char* const bodies[] = {
      R"({"list":[]})",
      R"( { "list" : [ ] } )",
      R"({"list":[{"Path":"a.txt","Name":"a.txt","Size":5,"MimeType":"text/plain","ModTime":"2024-05-01T10:00:00Z","IsDir":false}]})",
      // Braces, brackets, quotes and escapes inside names must not end an item.
      R"({"list":[{"Path":"we}ird]{[\"x\\","Name":"n","Size":1,"MimeType":"","ModTime":"t","IsDir":false,"Hashes":{"md5":"ab"}},)"
      R"({"Path":"d","Name":"d","Size":-1,"MimeType":"inode/directory","ModTime":"t","IsDir":true}]})",
      R"({"other":[{"Path":"x"}],"list":[{"Path":"b","Name":"b","Size":2,"MimeType":"","ModTime":"t","IsDir":false}]})",
      // Replies a whole read refuses.
      R"({"list":null})",
      R"({})",
      R"({"list":[{"Path":"a","Size":"five"}]})",
      R"({"list":[{"Path":"a","Path":"b"}]})",
      R"({"list":[{"Path":"a"},]})",
      R"({"list":[,{"Path":"a"}]})",
      R"({"list":[{"Path":"a"}{"Path":"b"}]})",
      R"({"list":[1]})",
      R"({"list":[{"Path":"a"})",
      R"({"list":[{"Path":"a"}]})"
      "x",
      R"([{"Path":"a"}])",
  };
  std::size_t readable = 0;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const auto whole = parse_json_strict(body);
    // The expected result is computed, not written down: a parse error is put into the same Result
    // type as a reading error, so either one means that the stream must fail too.
    const auto expected = whole ? ListResp::read(*whole) : Result<ListResp, std::string>(fail(whole.error()));
    if (expected) ++readable;
    // One byte at a time puts a break at each possible place, inside escapes and numbers too; 4096
    // exceeds the length of these bodies, so each then arrives in one piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      const Streamed streamed = stream_in_pieces(body, piece);
      ASSERT_EQ(streamed.ok, static_cast<bool>(expected));
      if (expected) {
        EXPECT_EQ(streamed.items, expected->list);
      }
    }
  }
  // Guards the comparison itself: if the whole read began to refuse everything, stream and whole
  // read could still agree and the loop would pass.
  EXPECT_EQ(readable, 5u);  // the first five cases are sound replies
}

TEST(ListItemStream, HandsOverEachItemBeforeTheReplyEnds) {
  std::vector<std::string> seen;
  ListItemStream stream([&](ListItem&& item) { seen.push_back(item.path); });
  ASSERT_TRUE(stream.feed(R"({"list":[{"Path":"a","Name":"a","Size":1,"MimeType":"","ModTime":"t","IsDir":false},)"));
  // The array is still open and finish() was not called, so the item must have come out of feed()
  // itself.
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(ListItemStream, ReadsItemsWithoutMimeTypeOnlyWhenTheListingLeftThemOut) {
  constexpr std::string_view body = R"({"list":[{"Path":"a","Name":"a","Size":1,"ModTime":"t","IsDir":false}]})";
  std::vector<std::string> seen;
  ListItemStream optional([&](ListItem&& item) { seen.push_back(item.path); }, MimeTypeKey::Optional);
  ASSERT_TRUE(optional.feed(body));
  ASSERT_TRUE(optional.finish());
  EXPECT_EQ(seen, std::vector<std::string>{"a"});

  ListItemStream required([](ListItem&&) {});
  // Under the default key rule the same body is refused already by feed(), with an error that
  // names the absent field.
  const auto fed = required.feed(body);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "missing field `MimeType`");
}

// Whether `body`, fed in pieces of `piece` bytes, reads whole.
bool reads_in_pieces(ListItemStream& stream, std::string_view body, std::size_t piece) {
  // An empty body skips the loop, so finish() alone judges it.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!stream.feed(body.substr(at, piece))) return false;
  }
  return static_cast<bool>(stream.finish());
}

TEST(ListItemStream, ReadsCommandOutputAndTheOutcomeAfterIt) {
  constexpr std::string_view item = R"({"Path":"a","Name":"a","Size":1,"ModTime":"t","IsDir":false})";
  struct Case {
    std::string body;
    bool readable;
    std::size_t items;
    std::optional<std::string> reported;
  };
  const std::string failed = R"({"error":"exit status 3","input":{"arg":["--","x:"]},"status":500})";
  const Case cases[] = {
      {"[\n" + std::string(item) + ",\n" + std::string(item) + "\n]\n{}", true, 2, std::nullopt},
      {"[\n]\n{}", true, 0, std::nullopt},
      // A failure after some items, and one before anything was printed.
      {"[\n" + std::string(item) + failed, true, 1, "exit status 3"},
      {"[\n" + std::string(item) + ",\n" + failed, true, 1, "exit status 3"},
      {"[\n" + std::string(item) + std::string(item), false, 1, std::nullopt},
      {"[\n" + failed + "\n]", false, 0, std::nullopt},
      {"[\n" + failed, true, 0, "exit status 3"},
      {failed, true, 0, "exit status 3"},
      // Without the outcome nothing says that the command ended well.
      {"[\n" + std::string(item) + "\n]\n", false, 1, std::nullopt},
      {"[\n]\n{}{}", false, 0, std::nullopt},
      {"[\n]\n[]", false, 0, std::nullopt},
      {"{}", false, 0, std::nullopt},
      {"[1]\n{}", false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      std::size_t items = 0;
      ListItemStream stream([&](ListItem&&) { ++items; }, MimeTypeKey::Optional, ListingShape::CommandOutput);
      EXPECT_EQ(reads_in_pieces(stream, c.body, piece), c.readable);
      if (!c.readable) continue;
      EXPECT_EQ(items, c.items);
      // A reported failure still counts as a readable body: the read succeeds and the failure
      // comes through reported_error(), so a caller has to ask for both.
      EXPECT_EQ(stream.reported_error(), c.reported);
    }
  }
}

TEST(ListItemStream, ReadsProgramOutputAsTheListingAlone) {
  const std::string item = R"({"Path":"a","Name":"a","Size":1,"ModTime":"t","IsDir":false})";
  struct Case {
    std::string body;
    bool readable;
    std::size_t items;
  };
  const Case cases[] = {
      {"[\n" + item + ",\n" + item + "\n]\n", true, 2},
      {"[\n]\n", true, 0},
      // Cut short, after an item or inside one.
      {"[\n" + item + ",\n", false, 1},
      {"[\n" + item.substr(0, 10), false, 0},
      {"", false, 0},
      // An outcome belongs to the server's command, never to this output.
      {"[\n" + item + R"({"error":"exit status 3"})", false, 1},
      {"[\n" + item + "\n]\n{}", false, 1},
      {"[\n]\n[]", false, 0},
      {"{}", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      std::size_t items = 0;
      ListItemStream stream([&](ListItem&&) { ++items; }, MimeTypeKey::Optional, ListingShape::ProgramOutput);
      EXPECT_EQ(reads_in_pieces(stream, c.body, piece), c.readable);
      // The closing bracket decides: "[\n]\n" reads as zero items while an empty body is refused,
      // so a program that printed nothing is not taken for an empty directory.
      if (c.readable) {
        EXPECT_EQ(items, c.items);
      }
    }
  }
}

}  // namespace
}  // namespace tolvaren::sidecar
