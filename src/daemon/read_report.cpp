// The read batch's report and its way back to the chat and the loop.
#include "daemon/read_report.hpp"

#include "base/log.hpp"
#include "daemon/reply_lines.hpp"

#include <base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <pthread.h>

namespace tolvane::daemon {
namespace {

// Turns the results of a batch into one report of limited length and passes it on.
// plugin_batch_thread runs the reads, adds a failed entry for each job left out, has
// build_read_report lay out the text, posts the chat line and then calls chain_forward to hand the
// report to the command channel. build_read_report counts the headers first and divides what is
// left among the texts. Lengths are counted in UTF-8 characters, not bytes.
const log::Target logger{"tolvane::daemon"};
// Ten ASCII characters, so its byte size can be mixed with character counts in the sums below.
constexpr std::string_view marker = "\n[clipped]";

}  // namespace

std::string clip_with_marker(std::string_view text, std::size_t n) {
  if (base::utf8_length(text) <= n) return std::string(text);
  // With no room for text plus marker, the marker itself is cut: n = 6 gives a newline and
  // "[clip". This also keeps the subtraction below from wrapping.
  if (n <= marker.size()) return std::string(marker.substr(0, n));
  return std::string(base::utf8_prefix(text, n - marker.size())) + std::string(marker);
}

ReadReport build_read_report(const std::vector<ReadResult>& results, std::string_view description) {
  ReadReport out;
  const std::size_t n = results.size();
  std::vector<std::string> headers;
  // Two newlines between neighbouring sections; the test for zero keeps n - 1 from wrapping.
  std::size_t overhead = n > 0 ? 2 * (n - 1) : 0;
  for (const ReadResult& result : results) {
    headers.push_back(fmt::format("### {} ({})\n", one_line_clip(result.label, SIZE_MAX), result.ok ? "ok" : "failed"));
    overhead += base::utf8_length(headers.back());
    out.all_ok = out.all_ok && result.ok;
  }
  // Labels aren't shortened in the headers, so headers alone may use up the budget; the texts then
  // get nothing.
  std::size_t budget = overhead > report_budget ? 0 : report_budget - overhead;
  std::vector<std::size_t> length(n), cap(n), allowed(n), order(n);
  for (std::size_t i = 0; i < n; ++i) {
    length[i] = base::utf8_length(results[i].text);
    cap[i] = std::min(length[i], report_per_read);
  }
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, not results, so the report keeps request order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cap[a] < cap[b]; });
  std::size_t left = n;
  for (std::size_t i : order) {
    // Each text may take an even share of what remains, and what a short one leaves goes to the
    // longer ones. With 12000 characters and caps of 1000, 6000 and 6000, the shares are 1000,
    // then 11000 / 2 = 5500, then 5500.
    allowed[i] = std::min(budget / std::max<std::size_t>(left, 1), cap[i]);
    budget -= allowed[i];
    --left;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.report += "\n\n";
    out.report += headers[i];
    out.report += length[i] <= allowed[i] ? results[i].text : clip_with_marker(results[i].text, allowed[i]);
  }
  // Catches the case where the headers alone exceed the budget, which the shares above can't
  // correct.
  if (base::utf8_length(out.report) > report_budget)
    out.report = std::string(base::utf8_prefix(out.report, report_budget - marker.size())) + std::string(marker);
  const std::string_view glyph = out.all_ok ? "✦" : "✗";
  out.chat_text = n == 1 ? fmt::format("{} {} — {}", glyph, results[0].label, results[0].text)
                         : fmt::format("{} {}\n\n{}", glyph, description, out.report);
  return out;
}

void chain_forward(const std::shared_ptr<base::Channel<DaemonCommand>>& commands, const std::shared_ptr<ChatLog>& log,
                       DaemonShared& shared, const RepaintSignal& repaint, ChainContext chain, std::string label,
                       std::string body, bool ok, bool outside_words, bool batch) {
  if (chain.depth < chain_depth_cap) {
    logger.debug("daemon effect :: forwarding `{}` (chain depth {} → {})", label, chain.depth, chain.depth + 1);
    // The label is copied, not moved, because the messages for a full channel still use it.
    DaemonCommand step{FollowUp{label, std::move(body), ok, chain, outside_words, batch}};
    if (commands->try_send(std::move(step)) == base::SendStatus::Full) {
      logger.warn("daemon effect :: the companion's channel is full — `{}` was not handed back", label);
      post_chat_line(log, shared,
                     new_chat_message(ChatSpeaker::System,
                                      fmt::format("⏸ `{}` came back while I was swamped, so I didn't act on it. Say "
                                                  "\"go on\" to continue.",
                                                  one_line_clip(label, 120))));
      if (repaint) repaint();
    }
    return;
  }
  logger.warn("daemon effect :: chain depth {} hit the {} cap — not forwarding `{}`", chain.depth, chain_depth_cap, label);
  post_chat_line(log, shared,
                 new_chat_message(ChatSpeaker::System,
                                  fmt::format("⏸ stopped after {} steps on my own — `{}` came back, but I won't act on "
                                              "it without you. Say \"go on\" to continue.",
                                              chain_depth_cap, one_line_clip(label, 120))));
  if (repaint) repaint();
}

void plugin_batch_thread(ReadBatchState state) {
  // Linux allows 15 characters in a thread name, and this is exactly 15; a longer name would be
  // refused.
  pthread_setname_np(pthread_self(), "daemon-plugin-b");
  std::vector<ReadResult> results = run_plugin_reads(std::move(state.jobs), state.context);
  // Left-out jobs come after the ones that ran and count as failed, so one of them is enough to
  // make all_ok false.
  for (const ReadJob& job : state.left_out)
    results.push_back({job.label,
                       fmt::format("not run — one turn fires at most {} reads; fire it again next turn if you still need it",
                                   reads_per_turn),
                       false});
  ReadReport report = build_read_report(results, state.description);
  ChatMessage line = new_chat_message(ChatSpeaker::System, std::move(report.chat_text));
  // The text holds plug-in output, so the mark has to be set before the line is moved into the
  // chat.
  line.untrusted = true;
  post_chat_line(state.log, *state.shared, std::move(line));
  if (state.repaint) state.repaint();
  chain_forward(state.commands, state.log, *state.shared, state.repaint, state.chain, state.description,
                    std::move(report.report), report.all_ok, true, true);
}

}  // namespace tolvane::daemon
