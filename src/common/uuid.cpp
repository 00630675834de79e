#include "common/uuid.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <random>

namespace tolvaren {
namespace {

// The C++ library's non-deterministic source: the processor's random
// instructions where it has them, else the kernel's random source. One per
// thread, so that a source that is a file is opened once, not per identifier.
std::random_device& random_source() {
  thread_local std::random_device source;
  return source;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  try {
    std::random_device& source = random_source();
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const std::uint32_t word = source();
      for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  } catch (const std::exception&) {
    std::abort();  // no entropy source at all: identifiers cannot be made safely
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace tolvaren
