/*
 * Decodes the embedded PNG pictures to raw RGBA pixels, then encodes those pixels again as PNG
 * files on disk. `decode_tray_icons` finds each picture by name and passes it to
 * `decode_png_icon`; `TrayIconFiles::write` takes the result and saves both through `save_png`.
 * Between the two stages the pixels are tightly packed at width * 4 bytes a row, which `to_pixbuf`
 * relies on. The `TrayIconFiles` returned owns the folder, so it must live as long as the files
 * are needed.
 */
#include "tray/tray_icons.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <system_error>

#include "common/embedded_file.h"

namespace tolvaren::embedded {
std::span<const EmbeddedFile> tray_icons();
}

namespace tolvaren::tray {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

Result<DecodedIcon, std::string> load_icon(std::string_view name) {
  // Embedded names start with a slash: "tray-idle.png" is looked up as "/tray-idle.png".
  const EmbeddedFile* png = find_embedded_file(embedded::tray_icons(), fmt::format("/{}", name));
  if (!png) return fail(fmt::format("Failed to load {}", name));
  return decode_png_icon(png->bytes, name);
}

GObjectPtr<GdkPixbuf> to_pixbuf(const DecodedIcon& icon) {
  // `g_bytes_new` copies the pixels, so the pixbuf does not depend on `icon` staying alive.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // The pixbuf holds its own reference to the bytes; this drops ours.
  g_bytes_unref(bytes);
  return GObjectPtr<GdkPixbuf>(pixbuf);
}

Result<void, std::string> save_png(const DecodedIcon& icon, const std::filesystem::path& path) {
  auto pixbuf = to_pixbuf(icon);
  GError* error = nullptr;
  if (pixbuf && gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) return {};
  // `error` stays null when no pixbuf could be made, hence the fallback text. The message is
  // copied before the error is freed.
  std::string message = error ? error->message : "the picture could not be encoded";
  if (error) g_error_free(error);
  return fail(message);
}

}  // namespace

Result<DecodedIcon, std::string> decode_png_icon(std::span<const std::uint8_t> png, std::string_view name) {
  const auto failed = [&] { return fail(fmt::format("Failed to load {}", name)); };
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return failed();
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  // Closed either way, so the loader does not warn about an unfinished picture.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!written || !closed || !decoded) return failed();

  // Both branches yield a reference of our own, which outlives the loader's. A picture without
  // alpha gets an opaque fourth channel.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                               : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4) {
    return failed();
  }
  DecodedIcon icon{.width = gdk_pixbuf_get_width(rgba.get()), .height = gdk_pixbuf_get_height(rgba.get()), .rgba = {}};
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.rgba.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int row = 0; row < icon.height; ++row) {
    // Rows may end in padding, so the source advances by `stride` while only width * 4 bytes are
    // copied: 128 for a 32-pixel row.
    const guint8* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    icon.rgba.insert(icon.rgba.end(), line, line + static_cast<std::ptrdiff_t>(icon.width) * 4);
  }
  return icon;
}

Result<TrayIcons, std::string> decode_tray_icons() {
  auto idle = load_icon(kIdleIconFile);
  if (!idle) return fail(idle.error());
  auto busy = load_icon(kBusyIconFile);
  if (!busy) return fail(busy.error());
  return TrayIcons{.idle = std::move(*idle), .busy = std::move(*busy)};
}

Result<TrayIconFiles, std::string> TrayIconFiles::write(const TrayIcons& icons) {
  const auto failed = [](std::string_view why) { return fail(fmt::format("Failed to write tray icon files: {}", why)); };
  // A fresh name each run: nobody else can have prepared the folder, and two
  // programs under one runtime folder (tests, a second user session) never share it.
  std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / "tolvaren-tray-XXXXXX").string();
  // Replaces the X's in `pattern` with the name it created.
  if (!g_mkdtemp_full(pattern.data(), 0700)) return failed(std::generic_category().message(errno));
  // From here `files` owns the folder, so a failed save below removes it on return.
  TrayIconFiles files{std::filesystem::path(pattern)};
  for (const auto& [icon, name] : {std::pair{&icons.idle, kIdleName}, std::pair{&icons.busy, kBusyName}}) {
    if (auto saved = save_png(*icon, files.folder_ / fmt::format("{}.png", name)); !saved) {
      return failed(saved.error());
    }
  }
  return files;
}

// Emptied explicitly, since a moved-from path has no guaranteed value and the source's destructor
// would otherwise delete the folder now in use.
TrayIconFiles::TrayIconFiles(TrayIconFiles&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}

TrayIconFiles::~TrayIconFiles() {
  if (folder_.empty()) return;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace tolvaren::tray
