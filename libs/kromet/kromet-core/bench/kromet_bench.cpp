// Benchmark: parse (the lenient reply reader, critique included) and
// analyse (sprite measures, budget, bakes and motion measures) a document of
// 64 sprites of 512x512. Prints wall time per phase and the peak resident
// memory. Target on the build machine: under 1 s and under 256 MiB.
#include "kromet/measure.hpp"
#include "kromet/parse.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// A shaded disc with an outline and a few stray pixels, different per sprite.
std::string document_text() {
  std::string text = "kromet 1\nsize 512x512\npalette aurora\n";
  const char* body = "gGyYbBrR";
  for (int s = 0; s < 64; ++s) {
    text += "sprite s" + std::to_string(s) + " 512x512\n";
    const int cx = 200 + s, cy = 256, r = 150 + s;
    for (int y = 0; y < 512; ++y) {
      std::string row(512, '.');
      for (int x = 0; x < 512; ++x) {
        const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d2 <= r * r) row[x] = d2 >= (r - 2) * (r - 2) ? 'k' : body[(s + (y > cy) + (x > cx)) % 8];
      }
      if (y % 97 == 0) row[(y * 7 + s) % 512] = 'W';
      text += row;
      text += '\n';
    }
  }
  for (int s = 0; s < 64; ++s) {
    text += "anim a" + std::to_string(s) + " loop\n  step s" + std::to_string(s) + " 120ms\n  step s" +
            std::to_string(s) + "[flip=h]@0,-1 120ms\n";
  }
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string text = document_text();
  std::printf("document: %.1f MiB of text\n", static_cast<double>(text.size()) / (1024.0 * 1024.0));
  const auto t0 = std::chrono::steady_clock::now();
  const kromet::ReadResult read = kromet::parse_reply_document(text, true);
  const double parse_s = seconds_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  const kromet::DocReport report = kromet::analyze_document(read.document);
  const auto notes = kromet::report_notes(report);
  const double analyse_s = seconds_since(t1);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("sprites %zu, anims measured %zu, issues %zu, notes %zu\n", read.document.sprites.size(),
              report.anims.size(), read.issues.size(), notes.size());
  std::printf("parse + critique: %.3f s\nanalyse: %.3f s\ntotal: %.3f s\npeak RSS: %.1f MiB (the text itself: %.1f MiB)\n",
              parse_s, analyse_s, parse_s + analyse_s, static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<double>(text.size()) / (1024.0 * 1024.0));
  return 0;
}
