#include "sidecar/list_stream.h"

#include <array>

namespace tolvaren::sidecar {
namespace {

// The characters that can change an item's extent, inside a string and
// outside one.
using CharSet = std::array<bool, 256>;
constexpr CharSet char_set(std::string_view chars) {
  CharSet set{};
  for (const char c : chars) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr CharSet kStringMarks = char_set("\"\\");
constexpr CharSet kStructureMarks = char_set("\"{}[]");

}  // namespace

Result<void, std::string> ListItemStream::read_item() {
  auto value = parse_json_strict(item_);
  item_.clear();
  if (!value) return fail(value.error());
  auto item = ListItem::read(*value, mime_type_);
  if (!item) return fail(item.error());
  on_item_(std::move(*item));
  return {};
}

bool ListItemStream::string_ends_at(char c) {
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    in_string_ = false;
    return true;
  }
  return false;
}

std::size_t ListItemStream::copy_item_run(std::string_view piece, std::size_t at) {
  // Most of a listing is item text, so it is copied in runs, not one
  // character at a time.
  const CharSet& marks = in_string_ ? kStringMarks : kStructureMarks;
  std::size_t stop = at;
  if (in_string_ && escaped_) {
    ++stop;  // the escaped character is text whatever it is
    escaped_ = false;
  }
  while (stop < piece.size() && !marks[static_cast<unsigned char>(piece[stop])]) ++stop;
  item_.append(piece.substr(at, stop - at));
  return stop;
}

Result<void, std::string> ListItemStream::feed(std::string_view piece) {
  if (failed_) return fail(std::string("the reply could not be read"));
  const auto failure = [this](std::string reason) -> Result<void, std::string> {
    failed_ = true;
    return fail(std::move(reason));
  };
  for (std::size_t at = 0; at < piece.size(); ++at) {
    if (item_depth_ > 0) {
      // Inside an item: only its extent is tracked here; the item's own reader
      // judges its text.
      at = copy_item_run(piece, at);
      if (at == piece.size()) break;
    }
    const char c = piece[at];
    if (item_depth_ > 0) {
      item_ += c;
      if (in_string_) {
        string_ends_at(c);
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++item_depth_;
      } else if (c == '}' || c == ']') {
        if (--item_depth_ == 0) {
          if (auto read = read_item(); !read) return failure(read.error());
        }
      }
      continue;
    }
    if (in_string_) {
      outside_ += c;
      if (string_ends_at(c)) {
        if (depth_ == 1) last_key_ = std::move(text_);
        text_.clear();
      } else if (depth_ == 1) {
        text_ += c;
      }
      continue;
    }
    if (in_list_ && depth_ == 2) {
      if (c == '{') {
        if (!expect_item_) return failure("expected `,` or `]` between the items of the listing");
        expect_item_ = false;
        saw_item_ = true;
        item_depth_ = 1;
        item_ += c;
        continue;
      }
      if (c == ',') {
        if (expect_item_) return failure("expected an item of the listing before `,`");
        expect_item_ = true;
        continue;  // the items are gone from `outside_`, and so are their commas
      }
      if (c == ']' && expect_item_ && saw_item_) return failure("trailing comma in the listing");
    }
    outside_ += c;
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      if (c == '[' && depth_ == 1 && last_key_ == "list") in_list_ = true;
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (depth_ == 2 && in_list_) in_list_ = false;
      --depth_;
    }
  }
  return {};
}

Result<void, std::string> ListItemStream::finish() {
  if (failed_) return fail(std::string("the reply could not be read"));
  if (item_depth_ > 0 || in_string_) return fail(std::string("EOF while parsing a value"));
  auto value = parse_json_strict(outside_);
  if (!value) return fail(value.error());
  auto shape = ListResp::read(*value);
  if (!shape) return fail(shape.error());
  return {};
}

}  // namespace tolvaren::sidecar
