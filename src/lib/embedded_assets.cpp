/*
 * Looks a front-end file up by its exact path in a constant table, inflates its Brotli bytes into
 * a fresh string and pairs that with a MIME type chosen from the path's extension. `read` does
 * this work and tells a missing entry from an undecodable one through `AssetError`; `load` wraps
 * it for the shell, turning both errors into none and logging just the corrupt one. Nothing is
 * cached, so a repeated request decodes its file again.
 */
#include "lib/embedded_assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <memory>

#include "common/text.h"
#include "telemetry/logger.h"

namespace tolvaren::embedded {
std::span<const EmbeddedFile> frontend_files();
}

namespace tolvaren::lib {

namespace {

// Both views point at string literals, so the `mime_type` handed out in a `ServedAsset` stays
// valid after the table walk that found it.
struct MimeRow {
  std::string_view extension;
  std::string_view mime_type;
};

// clang-format off
constexpr std::array kMimeTypes{
    MimeRow{"css", "text/css"},
    MimeRow{"eot", "application/vnd.ms-fontobject"},
    MimeRow{"gif", "image/gif"},
    MimeRow{"htm", "text/html"},
    MimeRow{"html", "text/html"},
    MimeRow{"ico", "image/x-icon"},
    MimeRow{"jpeg", "image/jpeg"},
    MimeRow{"jpg", "image/jpeg"},
    MimeRow{"js", "text/javascript"},
    MimeRow{"json", "application/json"},
    MimeRow{"map", "application/json"},
    MimeRow{"mjs", "text/javascript"},
    MimeRow{"png", "image/png"},
    MimeRow{"svg", "image/svg+xml"},
    MimeRow{"ttf", "font/ttf"},
    MimeRow{"txt", "text/plain"},
    MimeRow{"wasm", "application/wasm"},
    MimeRow{"webp", "image/webp"},
    MimeRow{"woff", "font/woff"},
    MimeRow{"woff2", "font/woff2"},
};
// clang-format on

using DecoderState = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

// Decompresses one whole Brotli stream; the error says why it is not one.
Result<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  DecoderState decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail(std::string("out of memory"));
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  // Output passes through this 64 KiB buffer, so the decompressed size need not be known
  // beforehand; a 150 KiB file takes at least three rounds of the loop.
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    // The output window is reset each round, while `next_in` and `available_in` keep their values,
    // because the decoder continues from where it stopped reading.
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder counts `available_out` down as it writes: with 1,536 left, this round made
    // 65,536 - 1,536 = 64,000 bytes. Appending before the switch keeps the last round's bytes too.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The decoder stops at the end of its stream, so bytes that follow it show up only as
        // unread input.
        if (available_in != 0) return fail(fmt::format("{} bytes after the end of the stream", available_in));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input is given at once, so asking for more means it was cut short.
        return fail(std::string("the stream ends early"));
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
  }
}

}  // namespace

std::string AssetError::message() const {
  if (kind == Kind::NotFound) return fmt::format("No embedded file {}", path);
  return fmt::format("Embedded file {} is corrupt: {}", path, detail);
}

std::string_view mime_type_for_path(std::string_view path) {
  // Without a slash `rfind` gives `npos`, and `npos + 1` wraps to 0, which keeps the whole path.
  // Dropping the folders first matters for "/v1.2/readme": the dot in "v1.2" must not start an
  // extension.
  const auto name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot + 1);
    for (const auto& row : kMimeTypes) {
      if (iequals_ascii(row.extension, extension)) return row.mime_type;
    }
  }
  return "application/octet-stream";
}

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedFile> table) : table_(table) {}

Result<ServedAsset, AssetError> EmbeddedAssets::read(std::string_view path) const {
  const EmbeddedFile* file = find_embedded_file(table_, path);
  if (file == nullptr) return fail(AssetError{AssetError::Kind::NotFound, std::string(path), {}});
  auto body = brotli_decompress(file->bytes);
  if (!body) return fail(AssetError{AssetError::Kind::Corrupt, std::string(path), std::move(body.error())});
  return ServedAsset{std::move(*body), mime_type_for_path(path)};
}

std::optional<ServedAsset> EmbeddedAssets::load(std::string_view path) const {
  auto asset = read(path);
  if (asset) return std::move(*asset);
  if (asset.error().kind == AssetError::Kind::Corrupt) telemetry::error("assets", "{}", asset.error().message());
  return std::nullopt;
}

EmbeddedAssets frontend_assets() { return EmbeddedAssets(embedded::frontend_files()); }

}  // namespace tolvaren::lib
