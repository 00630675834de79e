#pragma once
// The tray's two pictures, compiled into the program as PNGs: `tray-idle.png`
// (no sync running) and `32x32.png` (a sync running), each 32 x 32 pixels.
// They are decoded once at start, so that broken artwork stops the program
// before anything else runs rather than leaving a tray without a picture.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tolvaren::tray {

inline constexpr std::string_view kIdleIconFile = "tray-idle.png";
inline constexpr std::string_view kBusyIconFile = "32x32.png";

struct DecodedIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

struct TrayIcons {
  DecodedIcon idle;
  DecodedIcon busy;
};

// Decodes `png`; fails with "Failed to load {name}" when it is not a PNG
// picture the decoder can read. Does not need a display.
Result<DecodedIcon, std::string> decode_png_icon(std::span<const std::uint8_t> png, std::string_view name);

// Decodes the idle picture, then the busy one; the first failure's text.
Result<TrayIcons, std::string> decode_tray_icons();

// The two pictures as PNG files, which is how the desktop's tray takes
// them: a folder of this process's own (mode 0700, a fresh name) under
// `$XDG_RUNTIME_DIR`, holding `tolvaren-tray-idle.png` and
// `tolvaren-tray-busy.png`. Removed with the object. Not thread-safe; move-only.
class TrayIconFiles {
 public:
  // Fails with "Failed to write tray icon files: {}" and the system's text.
  static Result<TrayIconFiles, std::string> write(const TrayIcons& icons);
  ~TrayIconFiles();
  TrayIconFiles(TrayIconFiles&& other) noexcept;
  TrayIconFiles& operator=(TrayIconFiles&&) = delete;
  TrayIconFiles(const TrayIconFiles&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The names by which the tray finds the files in `folder()` (no extension).
  static constexpr std::string_view kIdleName = "tolvaren-tray-idle";
  static constexpr std::string_view kBusyName = "tolvaren-tray-busy";

 private:
  explicit TrayIconFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;  // empty once moved from
};

}  // namespace tolvaren::tray
