#pragma once
// The default window icon: 32 by 32 pixels of 8-bit RGBA (straight alpha,
// rows top to bottom), two curved arrows on a transparent ground, green over
// the top and orange under the bottom, chasing each other round a loop. It is
// drawn by code at compile time, so the program carries only the pixels.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvaren::lib {

inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;

std::span<const std::uint8_t, kWindowIconBytes> default_window_icon_rgba();

}  // namespace tolvaren::lib
