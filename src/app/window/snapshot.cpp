// The window snapshot: request polling, the size check and the picture
// encoding and writing.
#include "app/window/snapshot.hpp"

#include <base/atomic_file.hpp>

#include "base/env.hpp"
#include "base/log.hpp"

#include <stb_image_write.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace tolvane::app {
namespace {

// Turns a request file into a saved picture of the window, spread over several frames. The
// environment value gives a record with the output and request paths. Each frame's step first
// saves the pictures that arrived, then looks for the request file and asks for a screenshot,
// which comes back as an input event of a later frame. The record's pending flag links the two
// halves and keeps one request outstanding at a time. A picture is size-checked, encoded in memory
// and only then written to disk.
const log::Target logger{"tolvane::app::snapshot"};

constexpr auto poll_interval = std::chrono::milliseconds(500);

enum class Format { Png, Bmp, Tga, Jpeg };

// Compares the extension without its dot and in lower case, so "shot.PNG" gives Png. A bare name
// such as ".png" counts as having no extension and gives none.
std::optional<Format> format_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return std::nullopt;
  ext.erase(0, 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // non-ASCII byte can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return Format::Png;
  if (ext == "bmp") return Format::Bmp;
  if (ext == "tga") return Format::Tga;
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  return std::nullopt;
}

// The encoder may hand over its output in several pieces, so each call adds to the end of the
// vector passed as context.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The picture may show what the terminals hold, so it is the owner's alone.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  auto written = base::write_file_atomically(path, std::as_bytes(bytes));
  if (written) return {};
  const auto& error = written.error();
  const std::string reason = system_error_text(error.system_error);
  // The message names the path the failed step worked on: the temporary file for creating and
  // writing, the target for the rename, its folder for the flush.
  switch (error.reason) {
    case base::AtomicWriteFailure::Create: return std::unexpected(fmt::format("create {}: {}", error.temporary.string(), reason));
    case base::AtomicWriteFailure::Rename: return std::unexpected(fmt::format("rename to {}: {}", path.string(), reason));
    case base::AtomicWriteFailure::FlushFolder:
      return std::unexpected(fmt::format("flush {}: {}", path.parent_path().string(), reason));
    default: return std::unexpected(fmt::format("write {}: {}", error.temporary.string(), reason));
  }
}

std::string rect_text(const std::optional<Rect>& rect) {
  if (!rect) return "unknown";
  // The content in the window's own coordinates, from its top-left corner.
  return fmt::format("[0.0 0.0] - [{:.1f} {:.1f}]", rect->width, rect->height);
}

}  // namespace

std::optional<SnapshotRecord> snapshot_from_env_value(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  SnapshotRecord record;
  record.output = std::filesystem::path(std::string(*value));
  record.request = record.output;
  // Appends to the name itself, without a separator: "w.png" becomes "w.png.request".
  record.request += ".request";
  logger.info("snapshot :: touch {} to save the window to {}", record.request.string(),
              record.output.string());
  return record;
}

std::optional<SnapshotRecord> snapshot_from_env() {
  const char* value = std::getenv("TOLVANE_SNAPSHOT");
  // An unset variable yields a null pointer, from which a string_view must not be built.
  if (!value) return std::nullopt;
  return snapshot_from_env_value(std::string_view(value));
}

// Divides before each multiplication so that nothing wraps. A 2x3 picture has rows of 8 bytes and
// needs 24; a longer buffer also passes, and so does a zero width or height.
bool snapshot_size_fits(std::uint64_t width, std::uint64_t height, std::size_t byte_count) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (width != 0 && 4 > max / width) return false;
  std::uint64_t row = width * 4;
  if (row != 0 && height > max / row) return false;
  return row * height <= byte_count;
}

std::expected<void, std::string> save_snapshot_picture(const std::filesystem::path& path,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint8_t> rgba) {
  if (!snapshot_size_fits(width, height, rgba.size()))
    return std::unexpected(fmt::format("the picture is not {}x{} RGBA", width, height));
  auto format = format_for(path);
  if (!format) {
    if (path.extension().empty())
      return std::unexpected(std::string("no file extension to choose the image format by"));
    return std::unexpected(
        fmt::format("the image format {} is not supported", path.extension().string()));
  }
  // Zero sizes pass the byte check above, so they are turned away here. The upper bound also keeps
  // the casts to int and the row length w * 4 in range.
  if (width == 0 || height == 0 || width > 65535 || height > 65535)
    return std::unexpected(fmt::format("cannot encode a {}x{} picture", width, height));
  std::vector<std::uint8_t> encoded;
  int w = static_cast<int>(width), h = static_cast<int>(height);
  void* data = const_cast<std::uint8_t*>(rgba.data());
  int ok = 0;
  switch (*format) {
    case Format::Png: ok = stbi_write_png_to_func(append_bytes, &encoded, w, h, 4, data, w * 4); break;
    case Format::Bmp: ok = stbi_write_bmp_to_func(append_bytes, &encoded, w, h, 4, data); break;
    case Format::Tga: ok = stbi_write_tga_to_func(append_bytes, &encoded, w, h, 4, data); break;
    case Format::Jpeg: ok = stbi_write_jpg_to_func(append_bytes, &encoded, w, h, 4, data, 90); break;
  }
  // Nothing has touched the disk yet, so a failed encoding leaves an earlier picture at the path
  // intact.
  if (!ok || encoded.empty()) return std::unexpected(std::string("the image encoder failed"));
  return write_whole_file(path, encoded);
}

void snapshot_step(SnapshotRecord& record, Frame& frame) {
  for (const InputEvent& event : frame.input.events) {
    const auto* shot = std::get_if<ScreenshotEvent>(&event);
    if (!shot) continue;
    // Cleared even when the event carries no image or saving fails, otherwise polling would never
    // resume.
    record.pending = false;
    if (!shot->image) continue;
    const ScreenshotImage& image = *shot->image;
    if (!snapshot_size_fits(image.width, image.height, image.rgba.size())) {
      logger.warn("snapshot :: the screenshot was not {}x{} RGBA", image.width, image.height);
      continue;
    }
    auto saved = save_snapshot_picture(record.output, image.width, image.height, image.rgba);
    if (!saved) {
      logger.warn("snapshot :: could not save {}: {}", record.output.string(), saved.error());
      continue;
    }
    logger.info("snapshot :: saved {} ({}x{} px, {} px/pt, window content {})",
                record.output.string(), image.width, image.height,
                frame.viewport.pixels_per_point, rect_text(frame.viewport.inner_rect));
  }

  // While a picture is outstanding the request file is not looked at; one created meanwhile stays
  // on disk and is found after the picture arrives.
  if (record.pending) {
    frame.request_repaint_after(poll_interval);
    return;
  }
  std::error_code error;
  auto status = std::filesystem::status(record.request, error);
  if (error || !std::filesystem::exists(status)) {
    // Frames run only when something asks for one, so every way out of this step schedules the
    // next poll.
    frame.request_repaint_after(poll_interval);
    return;
  }
  std::filesystem::remove(record.request, error);  // a request that stays yields another picture
  record.pending = true;
  frame.request_screenshot();
  frame.request_repaint();
  frame.request_repaint_after(poll_interval);
}

}  // namespace tolvane::app
