/*
 * Checks the decoding of the tray's PNG pictures: the two compiled in must come out as 32 by 32
 * RGBA and differ from each other, and unusable bytes must give an error that names the file.
 */
#include "tray/tray_icons.h"

#include <gtest/gtest.h>

namespace tolvaren::tray {
namespace {

TEST(TrayIcons, TheCompiledPicturesAre32By32) {
  auto icons = decode_tray_icons();
  ASSERT_TRUE(icons) << icons.error();
  for (const auto* icon : {&icons->idle, &icons->busy}) {
    EXPECT_EQ(icon->width, 32);
    EXPECT_EQ(icon->height, 32);
    // Four bytes a pixel with no row padding: 32 * 32 * 4 = 4096.
    EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  }
  EXPECT_NE(icons->idle.rgba, icons->busy.rgba);
}

TEST(TrayIcons, WhatIsNoPngFailsWithTheFileName) {
  const std::uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a'};
  // Starts as a PNG does but ends right after the IHDR name, so checking the leading bytes alone
  // would not reject it.
  const std::uint8_t cut_png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(not_png), std::span<const std::uint8_t>(cut_png),
                                              std::span<const std::uint8_t>()}) {
    auto decoded = decode_png_icon(bytes, "tray-idle.png");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "Failed to load tray-idle.png");
  }
}

}  // namespace
}  // namespace tolvaren::tray
