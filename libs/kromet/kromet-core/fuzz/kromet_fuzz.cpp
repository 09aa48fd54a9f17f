// Fuzz target for the document reader: arbitrary text read leniently or
// strictly, then written, read again, measured and baked; the same text also
// goes through the JSON-mode reader. Nothing may crash or trip a sanitizer,
// and what a document holds must stay within the format's limits.
#include "kromet/json_mode.hpp"
#include "kromet/measure.hpp"
#include "kromet/palette.hpp"
#include "kromet/parse.hpp"
#include "kromet/timeline.hpp"
#include "kromet/write.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kromet fuzz: %s\n", what);
    std::abort();
  }
}

void check_document(const kromet::PixelDocument& doc) {
  std::uint64_t cells = 0;
  for (const auto& s : doc.sprites) {
    check(s.grid.pixels.size() == std::size_t(s.grid.width) * s.grid.height, "grid of the wrong size");
    check(s.grid.width <= 512 && s.grid.height <= 512, "sprite beyond 512x512");
    cells += s.grid.pixels.size();
  }
  check(cells <= kromet::kMaxDocumentCells, "sprites beyond the pixel total");
  check(doc.palette.colors.size() <= 255, "palette beyond 255 colours");
  check(doc.width <= 512 && doc.height <= 512, "canvas beyond 512x512");
}

}  // namespace

// Byte 0 picks lenient or strict reading; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool lenient = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const kromet::ReadResult first = kromet::parse_reply_document(text, lenient);
  check_document(first.document);
  for (std::size_t i = 1; i < first.issues.size(); ++i) {
    const auto& a = first.issues[i - 1].pos;
    const auto& b = first.issues[i].pos;
    check(a.line < b.line || (a.line == b.line && a.column <= b.column), "issues out of order");
  }
  const std::string written = kromet::write_document(first.document);
  const kromet::ReadResult second = kromet::parse_reply_document(written, true);
  check_document(second.document);
  check(second.document.sprites.size() == first.document.sprites.size(), "a written sprite was lost");

  const kromet::DocReport report = kromet::analyze_document(first.document);
  (void)kromet::report_notes(report);
  for (const auto& anim : first.document.anims) {
    auto baked = kromet::bake_frames(first.document, anim);
    if (auto* b = std::get_if<kromet::BakedAnim>(&baked)) {
      check(!b->frames.empty(), "a baked anim without frames");
      (void)kromet::frame_at_time(*b, b->total + 7);
    }
  }

  auto json = kromet::parse_json_doc(text);
  if (auto* doc = std::get_if<kromet::JsonDoc>(&json)) {
    const auto converted = kromet::json_doc_convert(*doc, kromet::aurora(), 16, 16);
    check_document(converted.document);
  }
  return 0;
}
