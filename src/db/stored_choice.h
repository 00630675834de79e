#pragma once
// Text columns that name one of a few choices (a pair's sync mode, its conflict
// policy, ...). The text is read once, where the row is read, into what it
// means; the exact stored text travels with it, so that writing the row back
// or sending it to the front-end changes no byte, whatever the text was.
//
// Each enum has one table, a specialisation of `ChoiceTable`, next to it:
//
//   template <> struct ChoiceTable<SyncMode> {
//     static constexpr std::array<ChoiceText<SyncMode>, 5> texts{{
//         {SyncMode::TwoWay, "bidirectional"}, {SyncMode::Push, "push"}, ...}};
//     static constexpr SyncMode fallback = SyncMode::TwoWay;  // any other text
//   };
//
// Texts are matched exactly, letter case included. An enumerator's first text
// is the one written for it. A fallback that only stands for "any other text"
// (an Unknown) may have none: it is never written on its own.
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tolvaren::db {

template <class Enum>
struct ChoiceText {
  Enum value;
  std::string_view text;
};

template <class Enum>
struct ChoiceTable;

// What a stored text means: its table entry, else the table's fallback.
template <class Enum>
constexpr Enum choice_from_text(std::string_view text) {
  for (const auto& entry : ChoiceTable<Enum>::texts) {
    if (entry.text == text) return entry.value;
  }
  return ChoiceTable<Enum>::fallback;
}

// The text written for an enumerator; empty for one without a text.
template <class Enum>
constexpr std::string_view choice_text(Enum value) {
  for (const auto& entry : ChoiceTable<Enum>::texts) {
    if (entry.value == value) return entry.text;
  }
  return {};
}

// A stored text with its meaning. Built from a text it keeps that text; built
// from an enumerator it takes the enumerator's text. Equal when the texts are
// equal; compared with an enumerator, the meaning counts.
template <class Enum>
class StoredChoice {
 public:
  StoredChoice() : StoredChoice(std::string()) {}
  StoredChoice(Enum value) : value_(value), text_(choice_text(value)) {}
  StoredChoice(std::string text) : value_(choice_from_text<Enum>(text)), text_(std::move(text)) {}
  StoredChoice(const char* text) : StoredChoice(std::string(text)) {}

  Enum value() const { return value_; }
  const std::string& text() const { return text_; }

  bool operator==(const StoredChoice& other) const { return text_ == other.text_; }
  bool operator==(Enum other) const { return value_ == other; }

 private:
  Enum value_;
  std::string text_;
};

// The stored text, so that test failures and log lines show it.
template <class Enum>
std::ostream& operator<<(std::ostream& out, const StoredChoice<Enum>& choice) {
  return out << choice.text();
}

}  // namespace tolvaren::db
