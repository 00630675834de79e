#include "sync_engine/core/diff_maps.h"

#include <array>
#include <cstdint>

#include "sync_engine/core/differ.h"
#include "sync_engine/core/text_internal.h"

namespace tolvaren::sync_engine {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte's value as a lower-case hex digit, or -1 (upper case too: the
// stored text must be the canonical form). A table, not comparisons: every
// baseline row's digest is read this way, and the branches of random digits
// were mispredicted about every other one, a sixth of the whole read.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 16; ++i) values[static_cast<unsigned char>(kHexDigits[i])] = static_cast<std::int8_t>(i);
  return values;
}();

OptionalText kept(const std::optional<std::string_view>& text, TextArena& arena) {
  if (!text) return {};
  return OptionalText::of(arena.keep(*text));
}

}  // namespace

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool bytes_of_lower_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  int invalid = 0;  // negative once any digit was not one
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const int low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    invalid |= high | low;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return invalid >= 0;
}

std::string to_hex(const Blake3Digest& digest) { return lower_hex(digest.bytes); }

std::optional<Blake3Digest> digest_from_hex(std::string_view text) {
  Blake3Digest digest;
  if (!bytes_of_lower_hex(text, digest.bytes)) return std::nullopt;
  return digest;
}

BaselineFacts baseline_facts(const db::FileBaselineRow& row, TextArena& arena) {
  BaselineFacts facts;
  facts.local_size = row.local_size;
  facts.remote_size = row.remote_size;
  facts.local_mod_time = kept(row.local_mod_time, arena);
  facts.remote_mod_time = kept(row.remote_mod_time, arena);
  facts.remote_hash = kept(row.remote_hash, arena);
  if (row.local_hash) {
    const auto digest = digest_from_hex(*row.local_hash);
    facts.local_hash = StoredDigest{digest.value_or(Blake3Digest{}), digest.has_value()};
  }
  facts.synced = row.status == "synced" && row.synced_at && !detail::is_blank(*row.synced_at);
  return facts;
}

std::optional<std::string> stored_remote_hash_of_type(const BaselineFacts& row, std::string_view hash_type) {
  if (!row.remote_hash) return std::nullopt;
  return typed_hash_from_stored(*row.remote_hash, hash_type);
}

std::optional<std::string> remote_hash_of_type(const RemoteFacts& item, std::string_view hash_type) {
  if (!item.hash) return std::nullopt;
  return format_typed_hash(hash_type, *item.hash);
}

}  // namespace tolvaren::sync_engine
