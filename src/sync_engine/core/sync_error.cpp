/*
 * Renders the engine's errors as text and maps free-form error text to advice for the user.
 * Classification lower-cases a copy of the text, then tries a fixed table of groups from top to
 * bottom, and the first group with a matching fragment or status number supplies the message. The
 * lower-casing works on raw UTF-8 and tolerates broken bytes, since error text may come from
 * anywhere. The two halves are independent: rendering an error does not classify it.
 */
#include "sync_engine/core/sync_error.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <cctype>
#include <optional>

namespace tolvaren::sync_engine {
namespace {

// Slots a group leaves unfilled are empty views. `matches` has to skip them, because an empty
// fragment is found in every text. The fragments must be lower case, as they are compared with
// lower-cased text.
struct Group {
  std::array<std::string_view, 7> words;    // plain fragments, matched anywhere
  std::array<std::string_view, 2> numbers;  // status numbers, matched as whole numbers
  std::string_view message;
};

// The order is the precedence: a text with fragments of several groups gets
// the message of the first.
constexpr std::array<Group, 6> kGroups = {{
    {{"unauthorized", "forbidden", "invalid_grant", "token has been expired", "token expired"},
     {"401", "403"},
     "Cloud authentication failed. Please re-connect your account in Settings \u2192 Accounts."},
    {{"quota", "storage quota", "insufficient storage"},
     {},
     "Cloud storage is full. Free up space in your cloud account, then retry."},
    {{"no such file or directory", "object not found", "notfound"},
     {"404"},
     "The remote file or folder could not be found. It may have been moved or deleted."},
    {{"connection refused", "connection reset", "no route to host", "network is unreachable"},
     {},
     "Could not reach the cloud service. Check your internet connection and try again."},
    {{"timeout", "timed out"}, {}, "The request timed out. Check your internet connection and try again."},
    {{"rate limit", "too many requests"},
     {"429"},
     "Too many requests \u2014 the cloud service is rate-limiting your account. Wait a moment and retry."},
}};

// Decodes one UTF-8 sequence at `pos`; none for an invalid one.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // The lead byte tells the sequence's length. Zero marks a continuation byte (0x80 to 0xbf),
  // which cannot start a sequence; a sequence cut off by the end of the text is refused too.
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (lead >= 0xf8 || length == 0 || pos + length > text.size()) return std::nullopt;
  // The mask keeps the lead byte's payload bits, and each further byte adds six. For 0xc3 0xa9 the
  // lead gives 3, and 3 << 6 with 0x29 gives U+00E9.
  char32_t cp = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3f);
  }
  // `pos` moves only on success, so after a failure the caller still stands on the bad byte.
  pos += length;
  return cp;
}

// The inverse of `decode_utf8`: the size of the code point picks one to four bytes, as
// lower-casing can change how many bytes a letter needs.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Unicode lower-casing of UTF-8 text through the C library's tables (wchar_t
// holds a code point here). Bytes that are not valid UTF-8 are kept.
std::string to_lower_utf8(std::string_view text) {
  // Created once, on first use, and kept for the life of the process. If the locale cannot be made
  // the handle is null, and non-ASCII letters then keep their case while ASCII ones are still
  // lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out += static_cast<char>(std::tolower(c));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      // Copies just the one bad byte and resumes right after it, so the loop makes progress and a
      // valid character that follows is still decoded.
      out += text[start];
      pos = start + 1;
      continue;
    }
    append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), utf8)) : *cp);
  }
  return out;
}

// An occurrence counts when no digit touches it, and a rejected one does not end the search: in
// "port 4040: 404" the first "404" is followed by a 0, the second one matches. `number` must not
// be empty.
bool contains_whole_number(std::string_view text, std::string_view number) {
  for (std::size_t pos = text.find(number); pos != std::string_view::npos; pos = text.find(number, pos + 1)) {
    const bool digit_before = pos > 0 && std::isdigit(static_cast<unsigned char>(text[pos - 1]));
    const std::size_t end = pos + number.size();
    const bool digit_after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

bool matches(const Group& group, std::string_view lower) {
  for (std::string_view word : group.words) {
    if (!word.empty() && lower.find(word) != std::string_view::npos) return true;
  }
  for (std::string_view number : group.numbers) {
    if (!number.empty() && contains_whole_number(lower, number)) return true;
  }
  return false;
}

}  // namespace

// `detail_` means something different by kind: a pair id for AlreadySyncing, a count of seconds
// for JobTimeout, and nothing for Paused, which ignores it.
std::string SyncError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Not found: " + detail_;
    case Kind::Diff:
      return "Diff error: " + detail_;
    case Kind::Journal:
      return "Journal error: " + detail_;
    case Kind::Rclone:
      return "rclone error: " + detail_;
    case Kind::Config:
      return "Config error: " + detail_;
    case Kind::Paused:
      return "Sync is paused";
    case Kind::AlreadySyncing:
      return fmt::format("Sync pair {} is already syncing", detail_);
    case Kind::JobTimeout:
      return fmt::format("Job timed out after {}s", detail_);
    case Kind::Operations:
      return detail_;
  }
  return detail_;
}

// The lower-cased copy serves matching alone, so unmatched text returns with its own letter case.
// "Connection reset after timeout" fits both the network and the time-out group and gets the
// network message, whose group comes first.
std::string friendly_error_message(std::string_view text) {
  const std::string lower = to_lower_utf8(text);
  for (const Group& group : kGroups) {
    if (matches(group, lower)) return std::string(group.message);
  }
  return std::string(text);
}

}  // namespace tolvaren::sync_engine
