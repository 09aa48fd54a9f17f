// vesk-run FOLDER: runs a vesk headless, as a tile would but with no
// window, until its canvas settles, and writes the canvas as a PNG. A
// developer tool: every capability the manifest declares is granted, the
// key-value store lives in memory, and pictures come from assets only.
#include <stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vesk/bundle.hpp"
#include "vesk/engine.hpp"
#include "vesk/instance.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* usage =
    "usage: vesk-run FOLDER [--out FILE.png] [--settle MS] [--timeout MS]\n"
    "  runs the vesk in FOLDER without a window until no frame has changed\n"
    "  its canvas for MS milliseconds (default 500), then writes the canvas\n"
    "  (default: SLUG.png); gives up after --timeout (default 10000)\n";

// Keeps the vesk's entries for the run only.
struct MemoryServices final : vesk::VeskServices {
  // Every scope starts empty, so a run never sees what an earlier one stored.
  std::map<vesk::StorageScope, vesk::KvEntries> stored;
  // Indexing the map creates an empty set for a scope that has no entries yet, so a first load
  // needs no special case.
  vesk::KvEntries load(vesk::StorageScope scope) override { return stored[scope]; }
  // Only key-value changes have an effect here. Any other message is dropped without a reply from
  // this method.
  void send(vesk::ServiceMessage message, const vesk::InboundFeeds&) override {
    if (auto* change = std::get_if<vesk::KvChange>(&message)) {
      auto& entries = stored[change->scope];
      if (change->kind == vesk::KvChange::Kind::Set)
        entries[change->key] = change->value;
      else
        entries.erase(change->key);
    }
  }
};

// The canvas as the tile would hold it: every frame's rectangle pasted in.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // straight RGBA8

  void paste(const vesk::event::Frame& frame) {
    // A rectangle that reaches past the canvas is skipped whole, not clipped, because the row
    // copies below do no checks of their own.
    if (frame.x + frame.width > width || frame.y + frame.height > height) return;
    // Both buffers are row-major with four bytes a pixel, but their row lengths differ. On a
    // canvas 100 wide, row 1 of a 20-wide frame at x 10, y 2 is read from byte 1*20*4 = 80 and
    // written at ((2+1)*100+10)*4 = 1240.
    for (uint32_t row = 0; row < frame.height; ++row)
      std::memcpy(&pixels[((size_t(frame.y) + row) * width + frame.x) * 4], &frame.pixels[size_t(row) * frame.width * 4],
                  size_t(frame.width) * 4);
  }
};

bool parse_ms(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Refuses empty text, trailing characters such as "5s", negatives and anything above ten
  // minutes. A number too big for long is refused too, as strtol then returns the largest long. On
  // refusal out keeps its old value.
  if (!*text || *end || v < 0 || v > 600000) return false;
  out = static_cast<int>(v);
  return true;
}

// Write callback for stb: context is the png vector in main, and data is added at its end, so
// pieces join in the order they arrive.
void append(void* context, void* data, int size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(context);
  auto* from = static_cast<uint8_t*>(data);
  bytes->insert(bytes->end(), from, from + size);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder, out;
  int settle_ms = 500, timeout_ms = 10000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that comes last with no value fails this test and ends in the usage error below.
    if ((arg == "--out" || arg == "--settle" || arg == "--timeout") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--out") {
        out = value;
      } else if (!parse_ms(value, arg == "--settle" ? settle_ms : timeout_ms)) {
        std::cerr << "vesk-run: " << arg << " takes a number of milliseconds\n" << usage;
        return 2;
      }
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return 0;
    } else if (folder.empty() && !arg.starts_with("-")) {
      folder = arg;
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (folder.empty()) {
    std::cerr << usage;
    return 2;
  }

  vesk::RuntimeConfig config;
  config.host_name = "vesk-run";
  vesk::set_runtime_config(config);
  auto prepared = vesk::load_vesk_folder(folder, std::nullopt);
  if (!prepared) {
    std::cerr << "vesk-run: " << prepared.error() << "\n";
    return 1;
  }
  const vesk::CanvasSize size = vesk::manifest_canvas_size(prepared->manifest);
  // The slug and the canvas size are read before prepared is moved from on the next line.
  if (out.empty()) out = prepared->manifest.slug + ".png";
  auto build = std::make_shared<const vesk::PreparedVesk>(std::move(*prepared));

  vesk::VeskHandle handle = vesk::start_instance(vesk::StartRequest{
      .prepared = build,
      .services = std::make_shared<MemoryServices>(),
      .granted = vesk::manifest_capabilities(build->manifest),
  });
  Picture picture{size.width, size.height, std::vector<uint8_t>(size_t(size.width) * size.height * 4, 0)};
  // Sets each alpha byte, so areas no frame has covered come out opaque black.
  for (size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;

  const auto start = Clock::now();
  // Empty until the first frame, so a vesk that draws nothing runs to the timeout instead of
  // settling at once.
  std::optional<Clock::time_point> last_change;
  bool failed = false;
  while (true) {
    for (auto& e : handle.drain()) {
      if (auto* frame = std::get_if<vesk::event::Frame>(&e)) {
        picture.paste(*frame);
        last_change = Clock::now();
      } else if (auto* notice = std::get_if<vesk::event::Notice>(&e)) {
        std::cerr << build->manifest.slug << ": " << notice->text << "\n";
      } else if (auto* status = std::get_if<vesk::event::Status>(&e)) {
        if (status->status.kind == vesk::RunStatus::Kind::Failed) {
          std::cerr << "vesk-run: " << build->manifest.slug << " failed: " << status->status.reason << "\n";
          failed = true;
        }
      }
    }
    if (failed) break;
    const auto now = Clock::now();
    // Each frame restarts the wait: with the default 500, a last frame at 32 ms ends the loop at
    // about 532 ms. Being tested before the timeout, a canvas that has settled gets no warning.
    if (last_change && now - *last_change >= std::chrono::milliseconds(settle_ms)) break;
    if (now - start >= std::chrono::milliseconds(timeout_ms)) {
      std::cerr << "vesk-run: the canvas didn't settle within " << timeout_ms << " ms; writing it as it is\n";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A failed run is stopped as well, before its exit status is returned.
  handle.send(vesk::command::Stop{});
  handle.wait_exit(2000ms);
  if (failed) return 1;

  std::vector<uint8_t> png;
  if (!stbi_write_png_to_func(append, &png, int(picture.width), int(picture.height), 4, picture.pixels.data(),
                              int(picture.width) * 4)) {
    std::cerr << "vesk-run: the picture couldn't be encoded\n";
    return 1;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  file.close();
  // Closing first flushes the buffer, so a write that fails only then is still caught here.
  if (!file) {
    std::cerr << "vesk-run: couldn't write " << out.string() << "\n";
    return 1;
  }
  std::cout << "wrote " << out.string() << " (" << picture.width << "x" << picture.height << ")\n";
  return 0;
}
