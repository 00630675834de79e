#include "sync_engine/planning/typed_hash.h"

#include <blake3.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "common/text.h"
#include "sync_engine/core/diff_maps.h"

namespace tolvaren::sync_engine {
namespace {

// OneDrive's QuickXorHash: each byte is xored into a 160-bit ring at a place
// 11 bits further on than the byte before it, and the length (little-endian)
// is xored into the last 8 bytes at the end. 160 bytes move the place round
// the ring exactly 11 times, so bytes 160 apart land on the same bits: they
// are xored together first, a block at a time, and placed once at the end.
class QuickXor {
 public:
  void update(std::string_view data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t i = 0;
    for (; i < data.size() && lane_ != 0; ++i) take(bytes[i]);
    for (; i + kBits <= data.size(); i += kBits) {
      for (std::size_t k = 0; k < kBits; ++k) lanes_[k] ^= bytes[i + k];
    }
    for (; i < data.size(); ++i) take(bytes[i]);
    length_ += data.size();
  }

  std::string hex() const {
    std::array<std::uint8_t, kBytes> ring{};
    for (std::size_t k = 0; k < kBits; ++k) {
      const std::size_t bit = k * kShift % kBits;
      const std::size_t index = bit / 8;
      const std::size_t offset = bit % 8;
      ring[index] ^= static_cast<std::uint8_t>(lanes_[k] << offset);
      if (offset != 0) ring[(index + 1) % kBytes] ^= static_cast<std::uint8_t>(lanes_[k] >> (8 - offset));
    }
    for (std::size_t i = 0; i < 8; ++i) ring[kBytes - 8 + i] ^= static_cast<std::uint8_t>(length_ >> (8 * i));
    return lower_hex(ring);
  }

 private:
  static constexpr std::size_t kBits = 160;
  static constexpr std::size_t kBytes = kBits / 8;
  static constexpr std::size_t kShift = 11;

  void take(std::uint8_t byte) {
    lanes_[lane_] ^= byte;
    lane_ = (lane_ + 1) % kBits;
  }

  std::array<std::uint8_t, kBits> lanes_{};  // the bytes at each place in the block of 160, xored
  std::size_t lane_ = 0;                     // where the next byte goes
  std::uint64_t length_ = 0;
};

// CRC-32 as zip and rclone compute it (reflected, polynomial 0xEDB88320),
// written as its 4 bytes from the most significant.
class Crc32 {
 public:
  void update(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
      }
      return t;
    }();
    for (const char c : data) crc_ = table[(crc_ ^ static_cast<std::uint8_t>(c)) & 0xFF] ^ (crc_ >> 8);
  }

  std::string hex() const {
    const std::uint32_t v = ~crc_;
    const std::array<unsigned char, 4> bytes{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                             static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return lower_hex(bytes);
  }

 private:
  std::uint32_t crc_ = 0xFFFFFFFFu;
};

// md5, sha1 and sha256 through OpenSSL.
class Evp {
 public:
  explicit Evp(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), md, nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    return lower_hex(std::span<const std::uint8_t>(digest, size));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

using Digester = std::variant<std::monostate, QuickXor, Crc32, Evp>;

Digester digester_for(std::string_view hash_type) {
  if (iequals_ascii(hash_type, "md5")) return Evp(EVP_md5());
  if (iequals_ascii(hash_type, "sha1")) return Evp(EVP_sha1());
  if (iequals_ascii(hash_type, "sha256")) return Evp(EVP_sha256());
  if (iequals_ascii(hash_type, "crc32")) return Crc32();
  if (iequals_ascii(hash_type, "quickxor")) return QuickXor();
  return std::monostate();
}

void update(Digester& digester, std::string_view data) {
  std::visit(
      [&](auto& d) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) d.update(data);
      },
      digester);
}

std::string hex(const Digester& digester) {
  return std::visit(
      [](const auto& d) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return {};
        } else {
          return d.hex();
        }
      },
      digester);
}

}  // namespace

bool computes_typed_hash(std::string_view hash_type) {
  return !std::holds_alternative<std::monostate>(digester_for(hash_type));
}

std::string typed_hash_hex(std::string_view hash_type, std::string_view data) {
  Digester digester = digester_for(hash_type);
  update(digester, data);
  return hex(digester);
}

Result<FileDigests, HashError> hash_file_once(const std::filesystem::path& path, bool blake3,
                                              const std::optional<std::string>& hash_type) {
  std::optional<blake3_hasher> blake3_state;
  if (blake3) blake3_hasher_init(&blake3_state.emplace());
  std::optional<Digester> typed;
  if (hash_type) typed = digester_for(*hash_type);
  auto read = for_each_file_chunk(path, [&](std::string_view chunk) {
    if (blake3_state) blake3_hasher_update(&*blake3_state, chunk.data(), chunk.size());
    if (typed) update(*typed, chunk);
  });
  if (!read) return fail(std::move(read.error()));
  FileDigests digests;
  if (blake3_state) {
    static_assert(sizeof(Blake3Digest::bytes) == BLAKE3_OUT_LEN);
    Blake3Digest& digest = digests.blake3.emplace();
    blake3_hasher_finalize(&*blake3_state, digest.bytes.data(), digest.bytes.size());
  }
  if (typed) digests.typed = hex(*typed);
  return digests;
}

}  // namespace tolvaren::sync_engine
