// Source maps of program images: which file, line and column a place in the
// compiled code (function index, code offset) came from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tazuri_zq/image.hpp>

namespace tazuri_zq {

struct SourceMapEntry {
  std::uint32_t code_offset = 0;
  std::uint32_t file_index = 0;
  std::uint32_t line = 0;  // 0: no position
  std::uint32_t column = 0;
};

struct SourceMapFunction {
  std::vector<SourceMapEntry> entries;  // sorted by code offset
  std::uint32_t index = 0;
};

struct SourceMap {
  std::vector<std::string> files;
  std::vector<SourceMapFunction> functions;  // sorted by index
};

struct SourcePosition {
  std::string_view file;  // views the SourceMap
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// Decodes a version-1 source map. Refusals are "the program's source map is
// damaged: ..." (zq_bad_srcmap), or zq_unknown_field for another version.
ImageResult<SourceMap> parse_source_map(std::span<const std::uint8_t> bytes);

// The image's source map ("srcmap"), nothing when it has none.
ImageResult<std::optional<SourceMap>> read_source_map(const ProgramImage& image);

std::optional<SourcePosition> source_position(const SourceMap& map, std::uint32_t function_index,
                                              std::uint32_t code_offset);

}  // namespace tazuri_zq
