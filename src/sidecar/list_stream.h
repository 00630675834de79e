#pragma once
// Reads the reply of "operations/list" ({"list":[item, ...]}) as it arrives,
// handing over each item as soon as its text is complete, so that a listing of
// a large tree is never held as one JSON document. Each item is read exactly
// as a whole reply's items are (`ListItem::read`, with `MimeType` optional for
// a listing that asked rclone to leave it out), and the rest of the reply must
// have the shape a whole reply must have (`ListResp::read`).
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sidecar/rc_records.h"

namespace tolvaren::sidecar {

// Not thread-safe; one per reply.
class ListItemStream {
 public:
  using OnItem = std::function<void(ListItem&&)>;
  explicit ListItemStream(OnItem on_item, MimeTypeKey mime_type = MimeTypeKey::Required)
      : on_item_(std::move(on_item)), mime_type_(mime_type) {}

  // The next piece of the body. Fails with the reason the reply cannot be read
  // (the same texts as reading a whole reply); after a failure nothing more is
  // read.
  Result<void, std::string> feed(std::string_view piece);
  // After the last piece: fails when the reply is incomplete or of another shape.
  Result<void, std::string> finish();

 private:
  Result<void, std::string> read_item();
  // Steps through one character inside a string; true when it closed the string.
  bool string_ends_at(char c);
  // Copies the item's text from `piece[at]` up to the next character that can
  // change its extent (a quote, a backslash in a string, a bracket outside
  // one), which is left for the caller; returns its index, or the piece's size.
  std::size_t copy_item_run(std::string_view piece, std::size_t at);

  OnItem on_item_;
  MimeTypeKey mime_type_;
  std::string outside_;   // the reply without its items: must read as an empty listing
  std::string item_;      // the text of the item being read
  std::string last_key_;  // the last string seen at the top level
  std::string text_;      // the string being read at the top level
  int depth_ = 0;
  int item_depth_ = 0;  // depth inside the item being read; 0 outside items
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_list_ = false;     // inside the array of "list"
  bool expect_item_ = true;  // in that array: at its start or after a comma
  bool saw_item_ = false;
  bool failed_ = false;
};

}  // namespace tolvaren::sidecar
