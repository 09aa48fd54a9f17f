// The window's camera: while TOLVANE_SNAPSHOT names an output file, another
// program creates "<output>.request" and the window saves a picture of its
// rendered content there, then deletes the request. The picture is written
// to a temporary file and renamed into place, so a reader never sees half
// of one.
#pragma once

#include "app/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::app {

struct SnapshotRecord {
  std::filesystem::path output;
  std::filesystem::path request;  // the output path with ".request" appended
  bool pending = false;           // a picture was asked for and has not arrived
};

// The record for a TOLVANE_SNAPSHOT value; none when it is unset or empty.
// Logs where the request file goes when it makes one.
std::optional<SnapshotRecord> snapshot_from_env_value(std::optional<std::string_view> value);

// Reads TOLVANE_SNAPSHOT itself.
std::optional<SnapshotRecord> snapshot_from_env();

// Whether `byte_count` bytes hold a width × height RGBA picture (false when
// the product overflows).
bool snapshot_size_fits(std::uint64_t width, std::uint64_t height, std::size_t byte_count);

// Encodes the picture in the format the path's extension names (png, bmp,
// tga, jpg or jpeg, in any case) and writes it through a temporary file
// beside it (mode 0666 before the umask) renamed over the path. Fails for a
// missing or unknown extension, a size that does not fit the bytes, or a
// file-system error, leaving no file behind.
[[nodiscard]] std::expected<void, std::string> save_snapshot_picture(
    const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint8_t> rgba);

// The frame's snapshot step: saves the pictures that arrived, then polls
// for the request file every 500 ms and asks for one picture per request.
void snapshot_step(SnapshotRecord& record, Frame& frame);

}  // namespace tolvane::app
