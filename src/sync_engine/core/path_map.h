#pragma once
// A map from relative path to a small record, for the hundreds of thousands
// of paths one diff holds at once. A node-based hash map of strings costs
// some 150 bytes per path before the record itself; here each path is copied
// once into large blocks of text, the records sit in one vector in insertion
// order, and an open-addressing table of 32-bit indices finds them, each
// slot with a byte of its path's hash beside it: a probe passes the other
// paths in its run by that byte instead of reading their records and texts,
// which lie all over memory once the map outgrows the processor's cache.
//
// Not thread-safe. Views handed out (the keys, and the texts a caller kept in
// `arena()`) stay valid until the map is destroyed or cleared; moving the map
// keeps them valid.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::sync_engine {

// Texts copied into blocks of 64 KiB (a longer text gets a block of its own)
// and never moved or freed before the arena.
class TextArena {
 public:
  TextArena() = default;
  // The moved-from arena is left empty, never pointing into blocks it no
  // longer owns.
  TextArena(TextArena&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        next_(std::exchange(other.next_, nullptr)),
        left_(std::exchange(other.left_, 0)) {
    other.blocks_.clear();
  }
  TextArena& operator=(TextArena&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      next_ = std::exchange(other.next_, nullptr);
      left_ = std::exchange(other.left_, 0);
    }
    return *this;
  }

  // A copy of `text` that lives as long as the arena.
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
      const std::size_t size = text.size() > kBlock / 4 ? text.size() : kBlock;
      // Not zeroed: a zeroed block is resident whole at once, and the last
      // block of a small batch's texts is mostly never written.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    char* at = next_;
    std::copy(text.begin(), text.end(), at);
    next_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }

  void clear() {
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

template <class V>
class PathMap {
 public:
  using value_type = std::pair<std::string_view, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // The record at `path`, or null.
  const V* find(std::string_view path) const {
    const std::size_t index = index_of(path);
    return index == kNone ? nullptr : &entries_[index].second;
  }
  V* find(std::string_view path) { return const_cast<V*>(std::as_const(*this).find(path)); }
  bool contains(std::string_view path) const { return find(path) != nullptr; }

  // Inserts `value` at `path`, or replaces the record already there.
  V& insert_or_assign(std::string_view path, V value) {
    const std::size_t h = hash(path);
    if (const std::size_t index = index_of(path, h); index != kNone) return entries_[index].second = std::move(value);
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    entries_.emplace_back(arena_.keep(path), std::move(value));
    place(entries_.size() - 1, h);
    return entries_.back().second;
  }

  // Drops every entry for which `drop(path, record)` is true; the others keep
  // their order.
  template <class Drop>
  void erase_if(Drop drop) {
    const std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const value_type& entry) { return drop(entry.first, entry.second); });
    if (entries_.size() != before) rehash(slots_.size());
  }

  void reserve(std::size_t count) {
    entries_.reserve(count);
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
  }

  void clear() {
    entries_.clear();
    slots_.clear();
    tags_.clear();
    arena_.clear();
  }

  // For the records' own texts, so that they live as long as the map.
  TextArena& arena() { return arena_; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  template <class>
  friend class PathCursor;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The index of the entry at `path`, or kNone.
  std::size_t index_of(std::string_view path) const { return index_of(path, hash(path)); }
  std::size_t index_of(std::string_view path, std::size_t h) const {
    if (slots_.empty()) return kNone;
    const std::uint8_t tag = tag_of(h);
    for (std::size_t slot = h & mask(); slots_[slot] != 0; slot = (slot + 1) & mask()) {
      if (tags_[slot] != tag) continue;
      const std::size_t index = slots_[slot] - 1;
      if (entries_[index].first == path) return index;
    }
    return kNone;
  }

  static std::size_t hash(std::string_view path) { return std::hash<std::string_view>{}(path); }
  // The slot's index comes from the hash's low bits, its tag from the top byte.
  static std::uint8_t tag_of(std::size_t h) { return static_cast<std::uint8_t>(h >> (8 * (sizeof(h) - 1))); }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(std::size_t index, std::size_t h) {
    std::size_t slot = h & mask();
    while (slots_[slot] != 0) slot = (slot + 1) & mask();
    slots_[slot] = static_cast<std::uint32_t>(index + 1);
    tags_[slot] = tag_of(h);
  }

  void rehash(std::size_t slot_count) {
    slots_.assign(slot_count, 0);
    tags_.assign(slot_count, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) place(i, hash(entries_[i].first));
  }

  TextArena arena_;
  std::vector<value_type> entries_;
  std::vector<std::uint32_t> slots_;  // 0: empty; else the entry's index + 1
  std::vector<std::uint8_t> tags_;    // beside each used slot, the top byte of its path's hash
};

// Looks the paths of a pass up in a map in about the order the map holds
// them: the entry after the one found last is tried before the table. Each
// side of a diff holds a folder's files in name order (rclone lists them so,
// the walk sorts them, the baseline is read so), so a pass over one side
// meets its paths on the others one after another in memory; looked up in
// the tables at random, every path would wait on memory once the maps
// outgrow the processor's cache, and the pass would slow down per path as
// the tree grows.
//
// Valid while the map is neither changed nor destroyed. Not thread-safe.
template <class V>
class PathCursor {
 public:
  explicit PathCursor(const PathMap<V>& map) : map_(&map) {}

  // The record at `path`, or null.
  const V* find(std::string_view path) const {
    const auto& entries = map_->entries_;
    if (next_ < entries.size() && entries[next_].first == path) return &entries[next_++].second;
    const std::size_t index = map_->index_of(path);
    if (index == PathMap<V>::kNone) return nullptr;
    next_ = index + 1;
    return &entries[index].second;
  }

  // The position in the map's order of the record the last successful
  // `find` returned.
  std::size_t index_of_last_found() const { return next_ - 1; }

  // The map's own iteration.
  typename PathMap<V>::const_iterator begin() const { return map_->begin(); }
  typename PathMap<V>::const_iterator end() const { return map_->end(); }

 private:
  const PathMap<V>* map_;
  mutable std::size_t next_ = 0;  // a hint only: a lookup never depends on it
};

}  // namespace tolvaren::sync_engine
