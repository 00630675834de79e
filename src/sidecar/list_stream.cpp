#include "sidecar/list_stream.h"

#include <array>
#include <cctype>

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

// Whether an object in a command's output is its outcome, not an item.
bool is_outcome(const Json& value) { return value.is_object() && value.contains("error") && !value.contains("Path"); }

// The error an outcome object of "core/command" reports, none for success.
std::optional<std::string> error_of_outcome(const Json& outcome) {
  const auto error = outcome.find("error");
  if (error == outcome.end() || error->is_null() || *error == false || *error == "") return std::nullopt;
  return error->is_string() ? error->get<std::string>() : error->dump();
}

}  // namespace

bool ListItemStream::opens_item_array(char c) const {
  if (c != '[') return false;
  if (shape_ == ListingShape::RcReply) return depth_ == 1 && last_key_ == "list";
  return depth_ == 0 && !list_done_;
}

Result<void, std::string> ListItemStream::read_item() {
  auto value = parse_json_strict(item_);
  item_.clear();
  if (!value) return fail(value.error());
  if (shape_ == ListingShape::CommandOutput && is_outcome(*value)) {
    // A command that fails leaves its listing unclosed: the outcome follows
    // the last item printed, or the opening bracket.
    reported_error_ = error_of_outcome(*value);
    outcome_read_ = true;
    return {};
  }
  if (must_be_outcome_) return fail(std::string("expected `,` or `]` between the items of the listing"));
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
    if (outcome_read_) {
      if (std::isspace(static_cast<unsigned char>(piece[at]))) continue;
      return failure("unexpected text after the command's outcome");
    }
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
    if (in_list_ && depth_ == (shape_ == ListingShape::RcReply ? 2 : 1)) {
      if (c == '{') {
        // Right after an item only the outcome of a failed command may come.
        must_be_outcome_ = !expect_item_;
        if (must_be_outcome_ && shape_ != ListingShape::CommandOutput) {
          return failure("expected `,` or `]` between the items of the listing");
        }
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
      if (opens_item_array(c)) in_list_ = true;
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
      if (in_list_ && depth_ == (shape_ == ListingShape::RcReply ? 1 : 0)) {
        in_list_ = false;
        list_done_ = true;
        list_end_ = outside_.size();
      }
    }
  }
  return {};
}

Result<void, std::string> ListItemStream::finish() {
  if (failed_) return fail(std::string("the reply could not be read"));
  if (item_depth_ > 0 || in_string_) return fail(std::string("EOF while parsing a value"));
  if (outcome_read_) return {};
  if (shape_ == ListingShape::CommandOutput) return finish_command_output();
  auto value = parse_json_strict(outside_);
  if (!value) return fail(value.error());
  if (shape_ == ListingShape::ProgramOutput) {
    if (!value->is_array() || !value->empty()) return fail(std::string("expected the listing as an array of items"));
    return {};
  }
  auto shape = ListResp::read(*value);
  if (!shape) return fail(shape.error());
  return {};
}

Result<void, std::string> ListItemStream::finish_command_output() {
  // A command that failed before printing sends its outcome alone.
  const std::string_view listing = std::string_view(outside_).substr(0, list_done_ ? list_end_ : 0);
  if (list_done_) {
    auto empty = parse_json_strict(listing);
    if (!empty) return fail(empty.error());
    if (!empty->is_array() || !empty->empty()) return fail(std::string("expected the listing as an array of items"));
  }
  auto outcome = parse_json_strict(std::string_view(outside_).substr(listing.size()));
  if (!outcome) return fail("the command's outcome could not be read: " + outcome.error());
  if (!outcome->is_object()) return fail(std::string("expected the command's outcome as an object"));
  reported_error_ = error_of_outcome(*outcome);
  if (!list_done_ && !reported_error_) return fail(std::string("the command printed no listing"));
  return {};
}

}  // namespace tolvaren::sidecar
