// Throughput of the terminal model in MB/s, side by side with libvterm on the
// same payloads: dense ASCII, text with SGR colours every few characters, and
// CJK text. Both are fed in the pieces a pseudo-terminal read would return.
#include "vt/terminal.hpp"
#include "vt/utf8.hpp"

#include <vterm.h>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

// A 120x40 window: the payload lines are 119 columns wide, so ASCII and SGR
// lines never wrap and CJK lines (59 wide characters) end one column short.
constexpr int kRows = 40;
constexpr int kCols = 120;
constexpr std::size_t kPayloadBytes = 8u << 20;
// What one read of a pseudo-terminal returns when a program floods it.
constexpr std::size_t kReadSize = 64u << 10;

// Lines of 119 random printable characters, like cat of a log file.
std::string dense_ascii() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> printable(0x21, 0x7E);
  std::string out;
  out.reserve(kPayloadBytes + 256);
  while (out.size() < kPayloadBytes) {
    for (int i = 0; i < 119; ++i) out += static_cast<char>(printable(rng));
    out += "\r\n";
  }
  return out;
}

// Words of 2-6 characters, each behind its own SGR: the sixteen colours,
// bold and underline, 256-colour and direct colours, and resets, as compiler
// diagnostics, ls and syntax-highlighted diffs produce.
std::string sgr_text() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> word_len(2, 6);
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> named(0, 7);
  std::string out;
  out.reserve(kPayloadBytes + 256);
  while (out.size() < kPayloadBytes) {
    int col = 0;
    while (col < 112) {
      switch (kind(rng)) {
        case 0: out += "\x1b[" + std::to_string(30 + named(rng)) + "m"; break;
        case 1: out += "\x1b[1;" + std::to_string(90 + named(rng)) + "m"; break;
        case 2: out += "\x1b[38;5;" + std::to_string(byte(rng)) + "m"; break;
        case 3:
          out += "\x1b[38;2;" + std::to_string(byte(rng)) + ";" + std::to_string(byte(rng)) + ";" +
                 std::to_string(byte(rng)) + "m";
          break;
        case 4: out += "\x1b[4;48;5;" + std::to_string(byte(rng)) + "m"; break;
        default: out += "\x1b[0m"; break;
      }
      const int n = word_len(rng);
      for (int i = 0; i < n; ++i) out += static_cast<char>(letter(rng));
      out += ' ';
      col += n + 1;
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

// Lines of 59 random CJK ideographs (two columns each).
std::string cjk_text() {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> ideograph(0x4E00, 0x9FA5);
  std::string out;
  out.reserve(kPayloadBytes + 256);
  while (out.size() < kPayloadBytes) {
    for (int i = 0; i < 59; ++i) vt::append_utf8(out, static_cast<char32_t>(ideograph(rng)));
    out += "\r\n";
  }
  return out;
}

// Each payload is made on first use only, so a filtered run (or a profile of
// one benchmark) does not pay for the others.
const std::string& payload(int which) {
  switch (which) {
    case 0: {
      static const std::string ascii = dense_ascii();
      return ascii;
    }
    case 1: {
      static const std::string sgr = sgr_text();
      return sgr;
    }
    default: {
      static const std::string cjk = cjk_text();
      return cjk;
    }
  }
}

template <typename Feed>
void run(benchmark::State& state, const std::string& data, Feed&& feed) {
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kReadSize) {
      feed(std::string_view(data).substr(at, kReadSize));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

// Our model keeps its full history (10,000 lines) as it would in a tab. The
// heap it holds once that history is full is reported as heap_MiB.
void ours(benchmark::State& state, int which) {
  const std::string& data = payload(which);
  const std::size_t heap_before = mallinfo2().uordblks;
  vt::Terminal t(kRows, kCols);
  run(state, data, [&](std::string_view piece) { t.feed(piece); });
  benchmark::DoNotOptimize(t.cell(0, 0));
  state.counters["heap_MiB"] =
      static_cast<double>(mallinfo2().uordblks - heap_before) / (1024.0 * 1024.0);
  state.counters["history_rows"] = t.history_size();
}

// libvterm with its screen layer and no scrollback callback: its fastest
// configuration, as it throws away the lines that scroll off.
void libvterm(benchmark::State& state, int which) {
  const std::string& data = payload(which);
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, [](const char*, size_t, void*) {}, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  run(state, data, [&](std::string_view piece) { vterm_input_write(vt, piece.data(), piece.size()); });
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen, VTermPos{0, 0}, &cell);
  benchmark::DoNotOptimize(cell);
  vterm_free(vt);
}

}  // namespace

BENCHMARK_CAPTURE(ours, dense_ascii, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libvterm, dense_ascii, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, sgr_every_few_chars, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libvterm, sgr_every_few_chars, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, cjk, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libvterm, cjk, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
