#pragma once
// Reads a listing as it arrives, handing over each item as soon as its text
// is complete, so that a listing of a large tree is never held as one JSON
// document. Each item is read exactly as a whole reply's items are
// (`ListItem::read`, with `MimeType` optional for a listing that asked rclone
// to leave it out), and the rest must have the shape its kind of listing has.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sidecar/rc_records.h"

namespace tolvaren::sidecar {

// Where the items of a listing sit.
enum class ListingShape {
  // {"list":[item, ...]}, the reply of "operations/list", read as a whole
  // reply must read (`ListResp::read`).
  RcReply,
  // [item, ...] and then one object, the outcome: what `rclone lsjson` prints,
  // as "core/command" streams it, with the command's outcome appended: `{}`
  // when it succeeded, an object with its "error" when it failed (which may
  // come after some items, or alone when the command failed before printing).
  CommandOutput,
  // [item, ...] alone: what `rclone lsjson` prints when we run it ourselves,
  // its success told by its exit status, not by the text.
  ProgramOutput,
};

// Not thread-safe; one per reply.
class ListItemStream {
 public:
  using OnItem = std::function<void(ListItem&&)>;
  explicit ListItemStream(OnItem on_item, MimeTypeKey mime_type = MimeTypeKey::Required,
                          ListingShape shape = ListingShape::RcReply)
      : on_item_(std::move(on_item)), mime_type_(mime_type), shape_(shape) {}

  // The next piece of the body. Fails with the reason the reply cannot be read
  // (the same texts as reading a whole reply); after a failure nothing more is
  // read.
  Result<void, std::string> feed(std::string_view piece);
  // After the last piece: fails when the reply is incomplete or of another shape.
  Result<void, std::string> finish();
  // After a finish that succeeded, for command output: the error its outcome
  // reports, none when the command succeeded.
  const std::optional<std::string>& reported_error() const { return reported_error_; }

 private:
  Result<void, std::string> read_item();
  // Whether `c`, outside items and strings, opens the array of the items.
  bool opens_item_array(char c) const;
  Result<void, std::string> finish_command_output();
  // Steps through one character inside a string; true when it closed the string.
  bool string_ends_at(char c);
  // Copies the item's text from `piece[at]` up to the next character that can
  // change its extent (a quote, a backslash in a string, a bracket outside
  // one), which is left for the caller; returns its index, or the piece's size.
  std::size_t copy_item_run(std::string_view piece, std::size_t at);

  OnItem on_item_;
  MimeTypeKey mime_type_;
  ListingShape shape_;
  std::string outside_;   // the reply without its items: must read as an empty listing
  std::string item_;      // the text of the item being read
  std::string last_key_;  // the last string seen at the top level
  std::string text_;      // the string being read at the top level
  int depth_ = 0;
  int item_depth_ = 0;  // depth inside the item being read; 0 outside items
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_list_ = false;          // inside the array of the items
  bool list_done_ = false;        // that array has been read to its end
  std::size_t list_end_ = 0;      // where it ended in `outside_`; the outcome follows
  bool must_be_outcome_ = false;  // the object being read follows an item without a comma
  bool outcome_read_ = false;     // a command's outcome ended its unclosed listing
  std::optional<std::string> reported_error_;
  bool expect_item_ = true;  // in that array: at its start or after a comma
  bool saw_item_ = false;
  bool failed_ = false;
};

}  // namespace tolvaren::sidecar
