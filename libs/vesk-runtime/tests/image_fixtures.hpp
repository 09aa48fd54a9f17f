// Pictures made by the tests themselves: PNG and WebP through their
// encoders, TIFF through libtiff, and the small formats (GIF, BMP, a PNG
// declaring any size) assembled byte by byte.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vesk_test {

using Rgba = std::array<uint8_t, 4>;
using Bytes = std::vector<uint8_t>;

// A PNG of RGBA pixels (or one grey channel when `grey`), written by libpng.
inline Bytes png_of(uint32_t width, uint32_t height, const std::function<Rgba(uint32_t, uint32_t)>& pixel, bool grey = false,
                    int level = 6) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Libpng hands its output over in pieces. The callback finds `out` again through the io pointer
  // and appends each piece, so `out` has to stay alive and in place until
  // png_destroy_write_struct.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, width, height, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const uint32_t channels = grey ? 1 : 4;
  // Samples are 8 bits with no padding between pixels, so a row 3 pixels wide takes 12 bytes as
  // RGBA and 3 as grey.
  std::vector<uint8_t> row(size_t{width} * channels);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      Rgba p = pixel(x, y);
      // Grey keeps only the first channel the callback returns; the other three are ignored.
      if (grey) row[x] = p[0];
      else std::memcpy(&row[size_t{x} * 4], p.data(), 4);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG in one of the stored forms a decoder must widen: 16-bit RGB, or
// a two-colour palette whose second entry is half transparent.
enum class PngForm { Rgb16, Palette };
// The caller picks only the form and the size, since the pixels are fixed: every Rgb16 pixel is
// the same, and Palette alternates its two entries by column, even columns opaque and odd ones
// with alpha 128.
inline Bytes png_stored_as(PngForm form, uint32_t width, uint32_t height) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  const bool palette = form == PngForm::Palette;
  png_set_IHDR(png, info, width, height, palette ? 8 : 16, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color colours[2] = {{10, 20, 30}, {200, 100, 50}};
  png_byte alphas[2] = {255, 128};
  // Both tables must be set before png_write_info, because that call writes the chunks that stand
  // ahead of the pixel data.
  if (palette) {
    png_set_PLTE(png, info, colours, 2);
    png_set_tRNS(png, info, alphas, 2, nullptr);
  }
  png_write_info(png, info);
  // A palette row holds one index byte per pixel, since its depth is 8; a 16-bit RGB pixel takes
  // three samples of two bytes.
  std::vector<uint8_t> row(size_t{width} * (palette ? 1 : 6));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (palette) {
        row[x] = static_cast<uint8_t>(x % 2);
      } else {
        // Without a png_set_swap call libpng takes 16-bit samples high byte first, so the bytes
        // are spelled out in that order and do not depend on the host's own.
        const uint8_t rgb16[6] = {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF};  // big-endian 0x1234, 0xABCD, 0xFFFF
        std::memcpy(&row[size_t{x} * 6], rgb16, 6);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The CRC-32 that PNG chunks end with, worked out bit by bit without a table. It starts from all
// ones and is inverted at the end, so no bytes at all give 0.
inline uint32_t crc32_of(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // The subtraction makes a mask, all ones when the low bit is set and 0 otherwise, so the
    // polynomial is applied only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the high byte first, as PNG stores its integers: 258 becomes 0, 0, 1, 2. The shift is
// signed so that the loop can step below 0 and end.
inline void put_be32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Appends one whole chunk. `type` must have at least four characters, and exactly four are used.
// The length counts the data alone while the CRC covers type and data together, which is why the
// two are joined in `typed` first. Empty data still gives a valid chunk of 12 bytes.
inline void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put_be32(out, crc32_of(typed.data(), typed.size()));
}

// A PNG whose header declares any size (zero included), with a token
// IDAT: about a hundred bytes whatever it declares.
inline Bytes png_declaring(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // Eight bits a sample, colour type 6 (RGBA), then the standard compression and filter methods
  // and no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  // A complete zlib stream that unpacks to nothing: two header bytes, one empty final block and
  // the Adler-32 of no data, which is 1. The chunk itself is well formed, but it holds no rows for
  // the declared size.
  png_chunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  png_chunk(out, "IEND", {});
  return out;
}

// A GIF89a whose frames each fill the whole screen with one palette
// colour; the LZW data is written with a clear code before every pixel,
// so every code stays 9 bits wide.
inline Bytes gif_of(uint16_t width, uint16_t height, const std::vector<Rgba>& frame_colours) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  // GIF stores its 16-bit numbers low byte first.
  auto le16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  le16(width);
  le16(height);
  out.insert(out.end(), {0xF7, 0, 0});  // global table of 256 colours
  // Frame f paints with palette index f, so `frame_colours` may hold at most 256 entries; index
  // 256 would be read as the clear code. Unused entries are black, and the alpha of a colour is
  // dropped.
  for (int i = 0; i < 256; ++i) {
    Rgba c = i < static_cast<int>(frame_colours.size()) ? frame_colours[static_cast<size_t>(i)] : Rgba{0, 0, 0, 255};
    out.insert(out.end(), {c[0], c[1], c[2]});
  }
  out.insert(out.end(), {0x21, 0xFF, 0x0B});  // looping: an animation
  for (char c : std::string("NETSCAPE2.0")) out.push_back(static_cast<uint8_t>(c));
  // A block of 3 bytes: the id 1 and a 16-bit loop count of 0, which means forever. The last 0
  // ends the extension.
  out.insert(out.end(), {3, 1, 0, 0, 0});
  for (size_t f = 0; f < frame_colours.size(); ++f) {
    out.insert(out.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});  // 100 ms, keep
    out.push_back(0x2C);
    le16(0);
    le16(0);
    le16(width);
    le16(height);
    out.push_back(0);
    out.push_back(8);  // minimum code size
    Bytes lzw;
    uint32_t bits = 0;
    int used = 0;
    // Packs 9-bit codes low bit first. At most 7 bits are left over between calls, so `bits` never
    // holds more than 16. For example, code 256 emits the byte 0x00 and leaves a single 1 bit;
    // code 0 after it emits 0x01 and leaves two 0 bits.
    auto code = [&](uint32_t c) {
      bits |= c << used;
      used += 9;
      while (used >= 8) {
        lzw.push_back(static_cast<uint8_t>(bits));
        bits >>= 8;
        used -= 8;
      }
    };
    // With a minimum code size of 8, 256 is the clear code, 257 ends the data, and codes start 9
    // bits wide. Each pixel costs 18 bits, so a 1 × 1 frame has three codes, 27 bits, and fills 4
    // bytes.
    for (uint32_t p = 0; p < uint32_t{width} * height; ++p) {
      code(256);
      code(static_cast<uint32_t>(f));
    }
    code(257);
    if (used > 0) lzw.push_back(static_cast<uint8_t>(bits));
    // Image data travels in blocks of at most 255 bytes, each behind its length: 600 bytes go out
    // as 255, 255 and 90. The zero length after the loop ends the frame's data.
    for (size_t at = 0; at < lzw.size(); at += 255) {
      size_t n = std::min<size_t>(255, lzw.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), lzw.begin() + static_cast<long>(at), lzw.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

// A 24-bit BMP, rows bottom-up as the format stores them.
inline Bytes bmp_of(uint32_t width, uint32_t height, const std::function<Rgba(uint32_t, uint32_t)>& pixel) {
  // BMP rows are padded to a multiple of 4 bytes: a width of 3 needs 9 bytes and gets 12, while a
  // width of 4 needs exactly 12.
  const uint32_t stride = (width * 3 + 3) & ~3u;
  // The pixels start at byte 54, after a file header of 14 bytes and an info header of 40.
  const uint32_t size = 54 + stride * height;
  Bytes out = {'B', 'M'};
  auto le32 = [&](uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto le16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  le32(size);
  le32(0);
  le32(54);
  le32(40);
  le32(width);
  // A positive height is what tells a reader that the rows run bottom-up, so it must agree with
  // the order of the loop below.
  le32(height);
  le16(1);
  le16(24);
  le32(0);
  le32(stride * height);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  // The test comes before the decrement, so the unsigned `y` runs from height - 1 down to 0
  // without wrapping, and a height of 0 writes no rows.
  for (uint32_t y = height; y-- > 0;) {
    for (uint32_t x = 0; x < width; ++x) {
      Rgba p = pixel(x, y);
      // BMP keeps blue first; the alpha is dropped.
      out.insert(out.end(), {p[2], p[1], p[0]});
    }
    for (uint32_t pad = width * 3; pad < stride; ++pad) out.push_back(0);
  }
  return out;
}

inline Bytes webp_of(int width, int height, const std::function<Rgba(uint32_t, uint32_t)>& pixel) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      Rgba p = pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      std::memcpy(&rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4], p.data(), 4);
    }
  uint8_t* encoded = nullptr;
  // Lossless keeps visible pixels exact, but with its default settings libwebp may change the
  // colour beneath pixels whose alpha is 0, so tests should not rely on that colour.
  size_t n = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded);
  Bytes out(encoded, encoded + n);
  WebPFree(encoded);
  return out;
}

// An animated WebP of whole-canvas frames, one colour each, lossless.
inline Bytes animated_webp_of(int width, int height, const std::vector<Rgba>& frame_colours) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const Rgba& c : frame_colours) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // This must be set before WebPPictureAlloc, which reads it to decide whether to allocate the
    // ARGB plane filled below or YUV planes.
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    WebPPictureAlloc(&picture);
    // Each pixel is one 0xAARRGGBB word, so {1, 2, 3, 255} becomes 0xFF010203. One flat index is
    // enough because WebPPictureAlloc sets the stride to the width.
    for (int i = 0; i < width * height; ++i)
      picture.argb[i] = uint32_t{c[3]} << 24 | uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2];
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // The encoder is given start times only, so a closing call without a picture supplies the end of
  // the last frame: two frames start at 0 and 100 ms and end at 200.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

// Writes a TIFF with every sample 200 to `path` and returns the bytes read back from it. The file
// is replaced if it exists and stays there afterwards, so `path` must be writable.
inline Bytes tiff_of(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::vector<uint8_t> row(size_t{width} * 3, 200);
  for (uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tiff, row.data(), y, 0);
  // Closing writes out the buffered data and the directory, so the file is complete only after
  // this and must not be read sooner.
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A baseline JPEG of RGB pixels (or grey), quality 95.
inline Bytes jpeg_of(uint32_t width, uint32_t height, const std::function<Rgba(uint32_t, uint32_t)>& pixel,
                     bool grey = false) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it. The standard one ends the process on a fatal error.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the output itself and enlarges it as
  // needed. Both variables have their final values only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = grey ? 1 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so it is set first; the quality comes after, or the
  // defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t{width} * static_cast<size_t>(info.input_components));
  // jpeg_write_scanlines advances next_scanline, which therefore serves as both the loop counter
  // and the row asked of `pixel`.
  while (info.next_scanline < height) {
    for (uint32_t x = 0; x < width; ++x) {
      Rgba p = pixel(x, info.next_scanline);
      if (grey) row[x] = p[0];
      else std::memcpy(&row[size_t{x} * 3], p.data(), 3);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + size);
  // The output buffer came from malloc and is not released by jpeg_destroy_compress, so it is
  // freed here once copied.
  free(buffer);
  return out;
}

}  // namespace vesk_test
