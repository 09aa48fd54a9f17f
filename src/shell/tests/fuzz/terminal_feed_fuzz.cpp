// Fuzz target for what a shell tab does with output before and while it
// feeds the terminal model: the console picture filter, the folder-report
// scan, the filter for restored output and the text typed on the user's
// behalf. Arbitrary bytes in arbitrary splits: nothing may crash, every
// carried buffer stays within its bound, restored output makes the model
// answer or announce nothing, and typed text holds no control byte.
#include "shell/cwd_report.hpp"
#include "shell/picture_filter.hpp"
#include "shell/scrollback_filter.hpp"
#include "shell/typed_text.hpp"
#include "vt/terminal.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "terminal feed fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the read size, so splits land everywhere.
  std::size_t step = 1 + static_cast<std::uint8_t>(input[0]) % 64;
  input.remove_prefix(1);

  tolvane::PictureChannel pictures;
  std::string tail;
  vt::Terminal live(10, 40, 50);
  std::vector<tolvane::PictureEvent> events;
  for (std::size_t at = 0; at < input.size(); at += step) {
    std::string_view chunk = input.substr(at, step);
    std::string passed;
    tolvane::filter_pictures(pictures, chunk, passed, events);
    check(passed.size() <= chunk.size() + 7, "the filter passed more than it held");
    check(pictures.held.size() <= 7, "held bytes beyond the introducer");
    check(pictures.payload.size() <= tolvane::kPicturePayloadLimit, "payload beyond its limit");
    for (const auto& event : events)
      if (event.kind == tolvane::PictureEvent::Kind::Picture)
        check(event.picture.pixels.size() == std::size_t{event.picture.width} * event.picture.height * 4 &&
                  event.picture.width <= tolvane::kPictureMaxWidth &&
                  event.picture.height <= tolvane::kPictureMaxHeight,
              "picture of a wrong size");
    tolvane::apply_picture_events(pictures, events);
    tolvane::scan_cwd_reports(tail, passed);
    check(tail.size() <= tolvane::kCwdReportCarryLimit, "folder-report carry beyond its bound");
    live.feed(passed);
  }

  vt::Terminal restored(10, 40, 50);
  restored.feed(tolvane::filter_restored_output(input));
  check(restored.take_replies().empty(), "restored output made the model answer");
  check(restored.take_events().empty(), "restored output set a title or rang");

  std::string typed = tolvane::strip_typed_controls(input);
  for (std::size_t i = 0; i < typed.size(); ++i) {
    auto c = static_cast<unsigned char>(typed[i]);
    check(c >= 0x20 && c != 0x7f, "a control byte in typed text");
    check(!(c == 0xC2 && i + 1 < typed.size() && static_cast<unsigned char>(typed[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(typed[i + 1]) <= 0x9f),
          "a C1 control in typed text");
  }
  return 0;
}
