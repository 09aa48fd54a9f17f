// The decoders behind a vesk's pictures: libpng, libjpeg-turbo and libwebp
// (with its demuxer for animations) here, stb_image for GIF and BMP in
// stb_decode.cpp. Every decoder is opened twice: once for the header under
// a fixed allowance, once for the pixels under one derived from the size,
// so nothing big is allocated for a picture before its size is known.
#include "images/decode.hpp"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk::images {
namespace {

// ------------------------------------------------------------ allowances

thread_local Allowance* active_allowance = nullptr;
// Shared by all threads, unlike the active allowance, which each thread has for itself: it holds
// the highest use any single Allowance has reached since the last take_allowance_peak.
std::atomic<uint64_t> allowance_peak{0};

// Each block carries its size in front, so a free gives back what it took.
constexpr size_t block_header = 16;

}  // namespace

// Charges bytes, or refuses and changes nothing. Comparing with what is left avoids a sum that
// could wrap: with a limit of 100 and 90 used, 10 passes and 11 is refused. This relies on used_
// never exceeding limit_, which take and give both keep.
bool Allowance::take(uint64_t bytes) {
  if (bytes > limit_ - used_) return false;
  used_ += bytes;
  if (used_ > peak_) {
    peak_ = used_;
    uint64_t seen = allowance_peak.load(std::memory_order_relaxed);
    // Raises the shared peak without a lock. A failed exchange reloads `seen`, so the loop ends
    // once this value is stored or another thread has stored one at least as high.
    while (seen < peak_ && !allowance_peak.compare_exchange_weak(seen, peak_, std::memory_order_relaxed)) {
    }
  }
  return true;
}

// The amount is capped at what is in use, so the unsigned count stops at zero instead of wrapping.
void Allowance::give(uint64_t bytes) { used_ -= std::min(bytes, used_); }

// Makes an allowance the one that allowance_malloc charges on this thread, and puts the previous
// one back at the end of the scope, so scopes may nest. It must be destroyed on the thread that
// made it, and before the allowance itself.
ActiveAllowance::ActiveAllowance(Allowance& allowance) : previous_(active_allowance) { active_allowance = &allowance; }
ActiveAllowance::~ActiveAllowance() { active_allowance = previous_; }

// Reads and resets in one step, so each call tells the peak since the call before.
uint64_t take_allowance_peak() { return allowance_peak.exchange(0); }

// Charges the active allowance for the block and its header, then returns the address just past
// the header: a request for 100 bytes charges 116 and returns block + 16. Such a pointer may only
// go to allowance_free or allowance_realloc, as std::free would get an address malloc never
// returned. With no active allowance the block isn't counted.
void* allowance_malloc(size_t bytes) {
  // Without this a size near SIZE_MAX would wrap when the header is added and give a tiny block.
  if (bytes > SIZE_MAX - block_header) return nullptr;
  Allowance* allowance = active_allowance;
  if (allowance && !allowance->take(bytes + block_header)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(bytes + block_header));
  if (!block) {
    // The charge was made before malloc was tried, so it is taken back when malloc fails.
    if (allowance) allowance->give(bytes + block_header);
    return nullptr;
  }
  std::memcpy(block, &bytes, sizeof bytes);
  return block + block_header;
}

// Reads the size from the header in front and returns it to whichever allowance is active now, not
// to one remembered in the block. Blocks should therefore be freed inside the same ActiveAllowance
// scope that made them.
void allowance_free(void* block) {
  if (!block) return;
  auto* start = static_cast<unsigned char*>(block) - block_header;
  size_t bytes = 0;
  std::memcpy(&bytes, start, sizeof bytes);
  if (active_allowance) active_allowance->give(bytes + block_header);
  std::free(start);
}

// Always moves to a new block, so both are charged during the copy: growing from 1000 to 2000
// bytes briefly holds 1016 + 2016 = 3032. On failure the old block stays valid and charged, as
// realloc's callers expect.
void* allowance_realloc(void* block, size_t bytes) {
  if (!block) return allowance_malloc(bytes);
  auto* start = static_cast<unsigned char*>(block) - block_header;
  size_t old = 0;
  std::memcpy(&old, start, sizeof old);
  void* fresh = allowance_malloc(bytes);
  if (!fresh) return nullptr;
  // The smaller of the two sizes, so shrinking doesn't write past the new block and growing
  // doesn't read past the old one.
  std::memcpy(fresh, block, std::min(old, bytes));
  allowance_free(block);
  return fresh;
}

// Eight bytes a pixel plus a fixed 16 MiB: 1000 by 1000 gives 8000000 + 16777216 = 24777216. The
// RGBA result takes four of the eight, and the rest is left for the decoder's working memory. The
// width is widened first so the product isn't cut to 32 bits.
uint64_t pixel_allowance(PictureSize size) {
  return uint64_t{size.width} * size.height * 8 + 16777216;
}

// ------------------------------------------------------------- signatures

namespace {

struct Signature {
  std::string_view bytes;  // '?' positions are "any" where `any` says so
  ImageFormat format;
  bool any_at_4_to_7 = false;  // RIFF....WEBP
  bool any_at_2_3 = false;     // ..ftypavif
};

using namespace std::string_view_literals;
// Tried from top to bottom, and the first match wins. The sv suffix takes the length from the
// literal, so signatures with zero bytes inside keep their full length; a plain C string would end
// at the first zero.
constexpr Signature signatures[] = {
    {"\x89PNG\r\n\x1A\n"sv, ImageFormat::Png},
    {"\xFF\xD8\xFF"sv, ImageFormat::Jpeg},
    {"GIF89a"sv, ImageFormat::Gif},
    {"GIF87a"sv, ImageFormat::Gif},
    {"RIFF????WEBP"sv, ImageFormat::WebP, true},
    {"MM\0*"sv, ImageFormat::Tiff},
    {"II*\0"sv, ImageFormat::Tiff},
    {"DDS "sv, ImageFormat::Dds},
    {"BM"sv, ImageFormat::Bmp},
    {"\0\0\1\0"sv, ImageFormat::Ico},
    {"#?RADIANCE"sv, ImageFormat::Hdr},
    {"\0\0??ftypavif"sv, ImageFormat::Avif, false, true},
    {"\x76\x2F\x31\x01"sv, ImageFormat::OpenExr},
    {"qoif"sv, ImageFormat::Qoi},
    {"P1"sv, ImageFormat::Pnm},
    {"P2"sv, ImageFormat::Pnm},
    {"P3"sv, ImageFormat::Pnm},
    {"P4"sv, ImageFormat::Pnm},
    {"P5"sv, ImageFormat::Pnm},
    {"P6"sv, ImageFormat::Pnm},
    {"P7"sv, ImageFormat::Pnm},
    {"farbfeld"sv, ImageFormat::Farbfeld},
};

// Data shorter than the signature doesn't match, which also keeps every index in range.
bool matches(const Signature& s, std::span<const uint8_t> bytes) {
  if (bytes.size() < s.bytes.size()) return false;
  for (size_t i = 0; i < s.bytes.size(); ++i) {
    if (s.any_at_4_to_7 && i >= 4 && i < 8) continue;
    if (s.any_at_2_3 && (i == 2 || i == 3)) continue;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and never equal
    // the unsigned data.
    if (bytes[i] != static_cast<uint8_t>(s.bytes[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::Dds: return "Dds";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Hdr: return "Hdr";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::OpenExr: return "OpenExr";
    case ImageFormat::Qoi: return "Qoi";
    case ImageFormat::Pnm: return "Pnm";
    case ImageFormat::Farbfeld: return "Farbfeld";
  }
  return "?";
}

// Goes by the content alone, and also names formats that have no decoder here; format_drawn tells
// those apart. The longest signature is 12 bytes, so looking at the first 16 loses nothing.
std::optional<ImageFormat> sniff_format(std::span<const uint8_t> bytes) {
  bytes = bytes.first(std::min<size_t>(bytes.size(), 16));
  for (const Signature& s : signatures)
    if (matches(s, bytes)) return s.format;
  return std::nullopt;
}

// Has to list the same formats as the switches in read_picture_size and decode_pixels, which
// answer "no decoder for this format" for the others.
bool format_drawn(ImageFormat format) {
  return format == ImageFormat::Png || format == ImageFormat::Jpeg || format == ImageFormat::Gif ||
         format == ImageFormat::WebP || format == ImageFormat::Bmp;
}

// -------------------------------------------------------------------- PNG
// libpng reports errors by longjmp: every call that may jump runs in a
// small function whose frame holds no object with a destructor.

namespace {

// libpng holds a pointer to this both as its error data and as its read source, so it must stay in
// place and outlive the PngReader. `at` never passes `size`. The message is a plain array, so that
// filling it just before a longjmp leaves nothing to destroy.
struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t at;
  char message[256];
  std::jmp_buf jump;
};

// libpng requires that its error handler doesn't return. The text is copied out first, because it
// may sit in a stack frame that the jump discards; the helper that set the jump then returns
// false, and its caller reads the message.
void png_fail(png_structp png, png_const_charp text) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->message, sizeof in->message, "%s", text ? text : "damaged PNG data");
  std::longjmp(in->jump, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, size_t count) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // Written as a subtraction so that a large count can't wrap the sum. png_error doesn't return,
  // so the copy runs only when enough bytes are left.
  if (count > in->size - in->at) png_error(png, "the PNG data ends early");
  std::memcpy(out, in->data + in->at, count);
  in->at += count;
}

// With this pair libpng's own memory counts against the active allowance. A null result is
// reported by libpng as a failure, like any other lack of memory.
png_voidp png_alloc(png_structp, png_alloc_size_t bytes) { return allowance_malloc(bytes); }
void png_release(png_structp, png_voidp block) { allowance_free(block); }

// Owns the two libpng structures. It lives in the frame of png_size or png_decode, above the
// helpers that longjmp, so its destructor still runs after an error. Either pointer may be null
// after construction, and callers check both before use.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader(PngInput& in) {
    png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &in, png_fail, png_quiet, nullptr, png_alloc, png_release);
    if (png) info = png_create_info_struct(png);
    if (png) png_set_read_fn(png, &in, png_read_bytes);
  }
  ~PngReader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
};

// setjmp returns 0 when first called and 1 when png_fail jumps back, so an error inside
// png_read_info comes out as false. Each helper sets the jump anew, because a target is dead once
// the function that set it has returned.
bool png_header(png_structp png, png_infop info, PngInput& in, png_uint_32* width, png_uint_32* height) {
  if (setjmp(in.jump)) return false;
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  return true;
}

// Every stored colour type and depth to 8-bit RGBA: palettes and low
// depths expanded, transparency chunks made alpha, 16 bits scaled down,
// grey made RGB, an opaque alpha added where there is none. No gamma or
// colour profile is applied.
bool png_to_rgba(png_structp png, png_infop info, PngInput& in, size_t* row_bytes) {
  if (setjmp(in.jump)) return false;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Must follow all the png_set calls: it applies them to the info structure, and only then does
  // png_get_rowbytes give the size of a converted row.
  png_read_update_info(png, info);
  *row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Called once for the whole picture, with interlaced passes handled inside libpng. The row table
// belongs to the caller, since an object with a destructor in this frame could be skipped by the
// jump.
bool png_rows(png_structp png, PngInput& in, png_bytepp rows) {
  if (setjmp(in.jump)) return false;
  png_read_image(png, rows);
  return true;
}

// libpng refuses a zero size in IHDR as a damaged file; the header's own
// numbers are read here first, so an empty picture is told as such.
std::optional<PictureSize> png_declared_empty(std::span<const uint8_t> bytes) {
  // 24 bytes cover the 8-byte signature, the chunk's length and type at 8 and 12, and the width
  // and height at 16 and 20. Nothing is returned for a picture that isn't empty, and libpng then
  // reads the header as usual.
  if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  auto be32 = [&](size_t at) {
    // PNG stores numbers with the highest byte first: 00 00 01 00 is 256.
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
  };
  PictureSize size{be32(16), be32(20)};
  if (size.width != 0 && size.height != 0) return std::nullopt;
  return size;
}

std::expected<PictureSize, std::string> png_size(std::span<const uint8_t> bytes) {
  // An empty picture is returned as a size with a zero in it, not as an error, so the caller can
  // tell it from a damaged file.
  if (auto empty = png_declared_empty(bytes)) return *empty;
  PngInput in{bytes.data(), bytes.size(), 0, {}, {}};
  PngReader reader(in);
  if (!reader.png || !reader.info) return std::unexpected(std::string("out of memory"));
  png_uint_32 width = 0, height = 0;
  if (!png_header(reader.png, reader.info, in, &width, &height)) return std::unexpected(std::string(in.message));
  return PictureSize{width, height};
}

// Reads the header a second time, sets up the conversion to RGBA, and only then allocates the
// output. The output and row table are charged by hand because std::vector doesn't go through
// allowance_malloc. They aren't given back here, as the allowance ends with decode_pixels.
std::expected<DecodedPixels, std::string> png_decode(std::span<const uint8_t> bytes, PictureSize expected,
                                                     Allowance& allowance) {
  PngInput in{bytes.data(), bytes.size(), 0, {}, {}};
  PngReader reader(in);
  if (!reader.png || !reader.info) return std::unexpected(std::string("out of memory"));
  // Set before the header is read, so libpng itself refuses a picture larger than the size the
  // allowance was worked out from.
  png_set_user_limits(reader.png, expected.width, expected.height);
  png_uint_32 width = 0, height = 0;
  if (!png_header(reader.png, reader.info, in, &width, &height)) return std::unexpected(std::string(in.message));
  if (width != expected.width || height != expected.height)
    return std::unexpected(std::string("the decoded size isn't the header's"));
  size_t row_bytes = 0;
  if (!png_to_rgba(reader.png, reader.info, in, &row_bytes)) return std::unexpected(std::string(in.message));
  // Each row must be exactly four bytes a pixel, or libpng would write past the rows laid out
  // below.
  if (row_bytes != size_t{width} * 4) return std::unexpected(std::string("the decoded size isn't the header's"));
  const uint64_t out_bytes = uint64_t{width} * height * 4;
  const uint64_t row_table = uint64_t{height} * sizeof(png_bytep);
  // For 100 by 50 with 8-byte pointers this charges 20000 + 400 bytes, before either vector is
  // created.
  if (!allowance.take(out_bytes + row_table)) return std::unexpected(std::string("the picture needs more memory than it may use"));
  DecodedPixels out{std::vector<uint8_t>(out_bytes), width, height};
  std::vector<png_bytep> rows(height);
  // The rows point into the result, so libpng writes the pixels straight into place without
  // another copy.
  for (uint32_t y = 0; y < height; ++y) rows[y] = out.rgba.data() + size_t{y} * row_bytes;
  if (!png_rows(reader.png, in, rows.data())) return std::unexpected(std::string(in.message));
  return out;
}

// ------------------------------------------------------------------- JPEG

struct JpegFailure {
  // Must stay the first member: jpeg_fail gets only a pointer to this manager and casts it back to
  // the whole JpegFailure.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's default handler, which ends the process. format_message writes at most
// JMSG_LENGTH_MAX characters, the size of the message array.
void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}

// Drops warnings and trace messages. They don't stop a decode; only error_exit does.
void jpeg_quiet(j_common_ptr, int) {}

// `info` points to the error manager inside the same object, so a copied or moved reader would
// point into the old one; copying is therefore deleted. `created` keeps the destructor from
// destroying a structure that was never set up.
struct JpegReader {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  bool created = false;
  JpegReader() {
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_fail;
    failure.manager.emit_message = jpeg_quiet;
  }
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&info);
  }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
};

bool jpeg_open(JpegReader& r, std::span<const uint8_t> bytes, uint64_t memory) {
  if (setjmp(r.failure.jump)) return false;
  jpeg_create_decompress(&r.info);
  r.created = true;
  // libjpeg doesn't allocate through allowance_malloc, so its memory manager gets the figure as a
  // limit of its own. The cap at LONG_MAX matters where long has 32 bits.
  r.info.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(memory, LONG_MAX));
  // libjpeg reads from these bytes in place, so they must outlive the reader.
  jpeg_mem_src(&r.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&r.info, TRUE);
  return true;
}

bool jpeg_begin(JpegReader& r, bool cmyk) {
  if (setjmp(r.failure.jump)) return false;
  // libjpeg can turn YCCK into CMYK but neither of them into RGB, so those pictures are asked for
  // as CMYK and converted in jpeg_decode. JCS_EXT_RGBA is a libjpeg-turbo extension that fills the
  // alpha with 255.
  r.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&r.info);
  return true;
}

// Reads one row and moves output_scanline on, which is what ends the loop in jpeg_decode.
bool jpeg_lines(JpegReader& r, JSAMPROW row) {
  if (setjmp(r.failure.jump)) return false;
  jpeg_read_scanlines(&r.info, &row, 1);
  return true;
}

std::expected<PictureSize, std::string> jpeg_size(std::span<const uint8_t> bytes, uint64_t allowance) {
  JpegReader reader;
  if (!jpeg_open(reader, bytes, allowance)) return std::unexpected(std::string(reader.failure.message));
  return PictureSize{reader.info.image_width, reader.info.image_height};
}

std::expected<DecodedPixels, std::string> jpeg_decode(std::span<const uint8_t> bytes, PictureSize expected,
                                                      Allowance& allowance) {
  const uint64_t out_bytes = uint64_t{expected.width} * expected.height * 4;
  // Charged before the reader opens, so remaining() passes libjpeg only what the output leaves
  // over.
  if (!allowance.take(out_bytes)) return std::unexpected(std::string("the picture needs more memory than it may use"));
  JpegReader reader;
  if (!jpeg_open(reader, bytes, allowance.remaining())) return std::unexpected(std::string(reader.failure.message));
  // The output was sized from `expected`, so a header that now reads differently must stop here,
  // before any row is written.
  if (reader.info.image_width != expected.width || reader.info.image_height != expected.height)
    return std::unexpected(std::string("the decoded size isn't the header's"));
  const bool cmyk = reader.info.jpeg_color_space == JCS_CMYK || reader.info.jpeg_color_space == JCS_YCCK;
  if (!jpeg_begin(reader, cmyk)) return std::unexpected(std::string(reader.failure.message));
  if (reader.info.output_width != expected.width || reader.info.output_height != expected.height)
    return std::unexpected(std::string("the decoded size isn't the header's"));
  DecodedPixels out{std::vector<uint8_t>(out_bytes), expected.width, expected.height};
  // CMYK arrives four bytes a pixel like RGBA, and is converted in place;
  // Adobe's files store the inks inverted.
  const bool inverted = reader.info.saw_Adobe_marker;
  while (reader.info.output_scanline < reader.info.output_height) {
    // Worked out before jpeg_lines, which advances output_scanline.
    uint8_t* row = out.rgba.data() + size_t{reader.info.output_scanline} * expected.width * 4;
    if (!jpeg_lines(reader, row)) return std::unexpected(std::string(reader.failure.message));
    if (!cmyk) continue;
    for (uint32_t x = 0; x < expected.width; ++x) {
      uint8_t* p = row + size_t{x} * 4;
      // Turns the stored black into a brightness from 0 (full ink) to 255 (none). Inverted files
      // already store it that way; for the others 127 becomes 128.
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned ink = inverted ? p[c] : 255u - p[c];
        // Multiplies the two brightnesses and rounds to the nearest: 200 and 128 give (25600 +
        // 127) / 255 = 100. The largest case, 255 and 255, gives 255, so the cast loses nothing.
        p[c] = static_cast<uint8_t>((ink * k + 127) / 255);
      }
      // This byte held the black ink. It becomes an opaque alpha only after k has been read from
      // it.
      p[3] = 255;
    }
  }
  return out;
}

// ------------------------------------------------------------------- WebP

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "the WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "the WebP decoder was given a bad parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "the WebP data is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "the WebP file uses a feature this decoder lacks";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the WebP data ends early";
    default: return "the WebP data can't be decoded";
  }
}

// Parses only the headers, so the size, the animation flag and the format are known without
// decoding any pixels.
std::expected<WebPBitstreamFeatures, std::string> webp_features(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures features{};
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  return features;
}

// A still picture is decoded straight into the output. An animation goes through the demuxer's
// decoder, and only its first frame is kept.
std::expected<DecodedPixels, std::string> webp_decode(std::span<const uint8_t> bytes, PictureSize expected,
                                                      Allowance& allowance) {
  auto features = webp_features(bytes);
  if (!features) return std::unexpected(features.error());
  if (static_cast<uint32_t>(features->width) != expected.width || static_cast<uint32_t>(features->height) != expected.height)
    return std::unexpected(std::string("the decoded size isn't the header's"));
  const uint64_t out_bytes = uint64_t{expected.width} * expected.height * 4;
  // libwebp's own buffers are not routed through the allowance; their
  // size is charged up front: an animation keeps two whole canvases, a
  // lossless picture one more.
  uint64_t working = features->has_animation ? out_bytes * 2 : (features->format == 2 ? out_bytes : 0);
  // For 100 by 100 the output is 40000 bytes; an animation adds 80000, a lossless picture 40000
  // and a lossy one nothing. Both charges come before the output vector is allocated.
  if (!allowance.take(out_bytes) || !allowance.take(working))
    return std::unexpected(std::string("the picture needs more memory than it may use"));
  DecodedPixels out{std::vector<uint8_t>(out_bytes), expected.width, expected.height};
  if (!features->has_animation) {
    // The last argument is the length of a row in bytes. libwebp also gets the buffer's size and
    // returns null if the picture doesn't fit or can't be decoded.
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.rgba.data(), out.rgba.size(), static_cast<int>(expected.width) * 4))
      return std::unexpected(std::string("the WebP data can't be decoded"));
    return out;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(std::string("the WebP decoder can't start"));
  options.color_mode = MODE_RGBA;  // straight alpha
  // Keeps the decoding on the calling thread.
  options.use_threads = 0;
  WebPData data{bytes.data(), bytes.size()};
  // The decoder keeps pointing into `bytes` without copying them, so they must stay valid until it
  // is deleted.
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (!decoder) return std::unexpected(std::string("the WebP animation can't be read"));
  // Deletes the decoder on each of the returns below, the failing ones included.
  struct Release {
    WebPAnimDecoder* d;
    ~Release() { WebPAnimDecoderDelete(d); }
  } release{decoder};
  WebPAnimInfo info{};
  // The canvas is compared as well, because the copy below takes out_bytes from a frame of canvas
  // size.
  if (!WebPAnimDecoderGetInfo(decoder, &info) || info.canvas_width != expected.width || info.canvas_height != expected.height)
    return std::unexpected(std::string("the decoded size isn't the header's"));
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp) || !frame)
    return std::unexpected(std::string("the WebP animation's first frame can't be decoded"));
  // The frame belongs to the decoder and goes away with it, so it is copied before `release` runs
  // at the return.
  std::memcpy(out.rgba.data(), frame, out_bytes);
  return out;
}

}  // namespace

// Finds the width and height without decoding the pixels, working under the caller's fixed
// allowance. The size may contain a zero; judging it is left to the caller, as is working out the
// allowance for decode_pixels.
std::expected<PictureSize, std::string> read_picture_size(ImageFormat format, std::span<const uint8_t> bytes,
                                                          uint64_t allowance) {
  Allowance budget(allowance);
  // Declared after `budget` so that it is destroyed first; the thread is then never left pointing
  // to an allowance that has ended.
  ActiveAllowance active(budget);
  switch (format) {
    case ImageFormat::Png: return png_size(bytes);
    // JPEG takes the plain number because libjpeg keeps its own limit and doesn't charge `budget`.
    case ImageFormat::Jpeg: return jpeg_size(bytes, allowance);
    case ImageFormat::WebP: {
      auto features = webp_features(bytes);
      if (!features) return std::unexpected(features.error());
      return PictureSize{static_cast<uint32_t>(features->width), static_cast<uint32_t>(features->height)};
    }
    case ImageFormat::Gif:
    case ImageFormat::Bmp: return stb_picture_size(bytes);
    default: return std::unexpected(std::string("no decoder for this format"));
  }
}

// `expected` should be the size read_picture_size gave for the same bytes; the PNG, JPEG and WebP
// decoders fail if the data now says otherwise. The allowance covers the output and the working
// memory together and lasts for this one call.
std::expected<DecodedPixels, std::string> decode_pixels(ImageFormat format, std::span<const uint8_t> bytes,
                                                        PictureSize expected, uint64_t allowance) {
  Allowance budget(allowance);
  ActiveAllowance active(budget);
  switch (format) {
    case ImageFormat::Png: return png_decode(bytes, expected, budget);
    case ImageFormat::Jpeg: return jpeg_decode(bytes, expected, budget);
    case ImageFormat::WebP: return webp_decode(bytes, expected, budget);
    case ImageFormat::Gif:
    case ImageFormat::Bmp: return stb_decode(bytes, budget);
    default: return std::unexpected(std::string("no decoder for this format"));
  }
}

}  // namespace vesk::images
