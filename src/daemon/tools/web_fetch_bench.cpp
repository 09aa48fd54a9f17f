// A benchmark: turning a fetched page into text, the work browse_web does
// after the download. The page is documentation-like HTML (navigation,
// scripts, styles, an inline drawing, paragraphs, lists, tables, character
// references, non-ASCII text) of 5 MB and of 10 MB, so the second run shows
// whether the steps grow in proportion to the page (one rescan per removed
// element kind) or worse.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.hpp"
#include "daemon/web_fetch.hpp"

namespace {

using tolvane::daemon::html_page_text;

std::string page_of(std::size_t bytes) {
  std::string page =
      "<!doctype html><html><head><title>Release notes &amp; changes</title>"
      "<style>body{font:14px sans-serif}</style><script>window.analytics=[];</script></head><body>"
      "<nav><ul><li><a href='/'>Home</a></li><li><a href='/docs'>Docs</a></li></ul></nav>";
  for (int i = 0; page.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    page += "<section><h2 id='s" + n + "'>Section " + n + "</h2>";
    page += "<p>The build of step " + n +
            " failed with <code>error: expected &lsquo;;&rsquo; before &lt;token&gt;</code> &mdash; "
            "see the   log&hellip; Café, naïve, 日本語のテキスト.</p>";
    page += "<script type='text/javascript'>track('" + n + "', {a: 1 < 2});</script>";
    page += "<table><tr><td>key</td><td>value &#8212; " + n + "</td></tr><tr><td>x</td><td>&#x41;&nbsp;B</td></tr></table>";
    page += "<svg viewBox='0 0 10 10'><path d='M0 0L10 10'/></svg>";
    page += "<ul><li>first item</li><li>second <b>bold</b> item</li></ul><br><br><br></section>\n";
  }
  return page + "<footer>end</footer></body></html>";
}

void BM_PageText(benchmark::State& state) {
  const std::string page = page_of(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
  for (auto _ : state) {
    auto text = html_page_text(page);
    benchmark::DoNotOptimize(text);
    if (text.text.empty()) state.SkipWithError("the page gave no text");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PageText)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tolvane::log::install_for_tests({.filter = "off", .to_stderr = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
