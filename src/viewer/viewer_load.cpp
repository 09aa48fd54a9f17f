// Viewer file loading and the picture decoders behind it.
#include "viewer/viewer_load.hpp"

#include <base/utf8.hpp>

#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

namespace tolvane::viewer {
namespace {

// Reads a file and turns it into viewer content: a decoded picture, Markdown or plain text. The
// name's extension decides the kind of content, while for pictures the leading bytes decide which
// library decodes them. load_viewer_file reads everything into memory first, then either passes
// the bytes to decode_picture or checks them as UTF-8. Read failures and invalid text are returned
// as errors, but a decode failure is stored inside the image, so the file still opens. The TIFF
// callbacks let libtiff read from that memory, and their last error message is kept per thread.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view signature, std::size_t at = 0) {
  if (bytes.size() < at + signature.size()) return false;
  return std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

// The largest picture the decoders may allocate, in bytes of RGBA: a file
// that claims more is refused before any allocation (a few hundred bytes
// of header can otherwise ask for gigabytes).
constexpr std::uint64_t max_picture_bytes = 1ull << 31;

// Dividing the limit instead of multiplying the sides avoids overflow, and the zero tests come
// first so the division is never by zero. At height 1000 the widest picture allowed is 536870.
bool size_allowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= max_picture_bytes / 4 / height;
}

// libtiff reads through these from memory; its messages land in `tiff_error`.
struct TiffSource {
  std::span<const std::uint8_t> bytes;
  // Read position, which a seek may leave beyond the end.
  std::uint64_t at = 0;
};

thread_local std::string tiff_error;

// Keeps only the latest message, cut to 511 characters by the buffer.
void tiff_message(const char* module, const char* format, va_list args) {
  std::array<char, 512> text{};
  std::vsnprintf(text.data(), text.size(), format, args);
  tiff_error = module ? fmt::format("{}: {}", module, text.data()) : std::string(text.data());
}

void tiff_silent(const char*, const char*, va_list) {}

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  // A position past the end must stop here, or the unsigned subtraction below would wrap to a huge
  // count.
  if (size <= 0 || source->at >= source->bytes.size()) return 0;
  auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  std::uint64_t base = whence == SEEK_CUR ? source->at : whence == SEEK_END ? source->bytes.size() : 0;
  // The offset type is unsigned, so a step back arrives as a huge number and the sum wraps round
  // to the right place: from 10, an offset of -4 gives 6.
  source->at = base + offset;
  return source->at;
}

// There is nothing to release: the source lives on decode_tiff's stack and the bytes belong to its
// caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }
// Zero tells libtiff that no mapping is available, so it goes through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

std::expected<DecodedPicture, std::string> decode_tiff(std::span<const std::uint8_t> bytes) {
  TIFFSetWarningHandler(tiff_silent);
  TIFFSetErrorHandler(tiff_message);
  // Without this, a failure that logs nothing would report the message of an earlier picture on
  // the same thread.
  tiff_error.clear();
  TiffSource source{bytes};
  // The "m" in the mode turns off memory mapping. The handle keeps a pointer to source, which must
  // outlive it.
  TIFF* tiff = TIFFClientOpen("picture", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap);
  auto failure = [](std::string_view fallback) {
    return std::unexpected(tiff_error.empty() ? std::string(fallback) : tiff_error);
  };
  if (!tiff) return failure("not a readable TIFF file");
  // A missing tag leaves its zero in place, and size_allowed refuses that.
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  if (!size_allowed(width, height)) {
    TIFFClose(tiff);
    return std::unexpected(fmt::format("unsupported picture size {}×{}", width, height));
  }
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  // Asks for the top row first, as the other decoders deliver it; libtiff's plain raster order
  // starts at the bottom.
  int ok = TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0);
  // Closed before the result is tested, so success and failure both release the handle.
  TIFFClose(tiff);
  if (!ok) return failure("the TIFF picture could not be read");
  DecodedPicture picture{std::vector<std::uint8_t>(raster.size() * 4), width, height};
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each raster entry packs four channels in one integer; the macros unpack them into R, G, B, A
    // byte order whatever the machine's endianness.
    std::uint32_t p = raster[i];
    picture.rgba[4 * i + 0] = static_cast<std::uint8_t>(TIFFGetR(p));
    picture.rgba[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    picture.rgba[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    picture.rgba[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  return picture;
}

std::expected<DecodedPicture, std::string> decode_webp(std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return std::unexpected("not a readable WebP file");
  if (!size_allowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
    return std::unexpected(fmt::format("unsupported picture size {}×{}", width, height));
  DecodedPicture picture{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4),
                         static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), picture.rgba.data(), picture.rgba.size(), width * 4))
    return std::unexpected("the WebP picture could not be decoded");
  return picture;
}

std::expected<DecodedPicture, std::string> decode_common(std::span<const std::uint8_t> bytes) {
  // stb takes the length as an int, so a larger size could not be passed on intact.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected("the file is too large");
  const auto* data = bytes.data();
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // Reads the header only, so an oversized picture is refused before its pixels are allocated.
  // When the header cannot be read, the load below supplies the reason.
  if (stbi_info_from_memory(data, length, &width, &height, &channels) &&
      !size_allowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
    return std::unexpected(fmt::format("unsupported picture size {}×{}", width, height));
  // The final 4 forces RGBA output; channels receives the count stored in the file.
  stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &channels, 4);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string(reason ? reason : "unknown picture format"));
  }
  DecodedPicture picture{std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * height * 4),
                         static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  stbi_image_free(pixels);
  return picture;
}

// Slashes at the end are dropped, but a lone "/" is kept by the loop and then yields an empty
// name.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::expected<std::string, std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes;
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before close, which may change errno.
      std::string reason = std::strerror(errno);
      ::close(fd);
      return std::unexpected(reason);
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<std::string> file_extension(std::string_view path) {
  std::string_view name = last_component(path);
  // The last dot of ".." is at index 1, so the test below would let it through with an empty
  // extension.
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
  return extension;
}

// Compares exactly, so the extension must already be in lower case, as file_extension returns it.
bool is_image_ext(std::string_view extension) {
  constexpr std::string_view images[] = {"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "webp"};
  return std::find(std::begin(images), std::end(images), extension) != std::end(images);
}

bool is_markdown_ext(std::string_view extension) {
  return extension == "md" || extension == "markdown" || extension == "mdx" || extension == "mkd";
}

std::expected<DecodedPicture, std::string> decode_picture(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero bytes; a plain literal converted to a view would end at
  // the first one.
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv)) return decode_tiff(bytes);
  // RIFF is a general container, so the format name at byte 8, after the four-byte length, is
  // checked too.
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return decode_webp(bytes);
  return decode_common(bytes);
}

std::expected<LoadedFile, std::string> load_viewer_file(const std::string& path) {
  std::optional<std::string> extension = file_extension(path);
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path, bytes.error()));
  if (extension && is_image_ext(*extension)) {
    ViewerImage image;
    auto picture = decode_picture(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (picture) {
      image.width = picture->width;
      image.height = picture->height;
      image.pixels = std::move(picture->rgba);
    } else {
      image.error = fmt::format("decode {}: {}", path, picture.error());
    }
    return LoadedFile{path, std::move(image)};
  }
  // Only text and Markdown get this far; picture bytes are rarely valid UTF-8 and have already
  // returned.
  if (!::base::is_valid_utf8(*bytes)) return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path));
  if (extension && is_markdown_ext(*extension)) return LoadedFile{path, ViewerMarkdown{std::move(*bytes)}};
  return LoadedFile{path, ViewerText{std::move(*bytes)}};
}

std::string viewer_title(const std::optional<std::string>& path, const ViewerContent& content) {
  if (path) {
    std::string_view name = last_component(*path);
    // Names that say nothing, such as "." or an empty one, and names that are not UTF-8 fall
    // through to the kind of content.
    if (!name.empty() && name != "." && name != ".." && name != "/" && ::base::is_valid_utf8(name))
      return std::string(name);
  }
  if (std::holds_alternative<ViewerImage>(content)) return "image";
  if (std::holds_alternative<ViewerMarkdown>(content)) return "markdown";
  return "text";
}

}  // namespace tolvane::viewer
