// The text form of forge errors and the retry classification.
#include "kromet/forge_error.hpp"

#include <array>
#include <string_view>

namespace kromet {
namespace {

// Writes a ForgeError as text and decides whether a retry may help. Both text functions go through
// one visitor, TextWriter, which appends to the caller's string. The retry decision looks at the
// kind of error first; only for a backend's rejection does it search the message, because that
// kind carries no flag for it.
constexpr std::string_view kHintLead = "\n  \u2192 ";

// Has one overload for each alternative of the variant, so a new kind of error does not compile
// until its text is written here.
struct TextWriter {
  std::string& out;
  void operator()(const Unreachable& e) const {
    out += "cannot reach " + e.backend + " at " + e.url + ": " + e.cause.text;
    out += kHintLead;
    out += "is it running? try `ollama serve`";
  }
  void operator()(const ModelMissing& e) const {
    out += "model `" + e.model + "` is not available";
    out += kHintLead;
    out += "pull it with `ollama pull " + e.model + "`, or pick another with --model";
  }
  void operator()(const Rejected& e) const { out += e.backend + " rejected the request: " + e.message; }
  void operator()(const BadReply& e) const {
    out += "the backend returned something that isn't a chat reply: " + e.text;
  }
  void operator()(const BudgetExhausted& e) const {
    out += "`" + e.model + "` ran out of its " + std::to_string(e.budget) +
           "-token budget before finishing a reply, twice";
    out += kHintLead;
    out += "raise max_tokens, or lower the model's reasoning effort";
  }
  void operator()(const Transfer& e) const { out += e.cause.text; }
  void operator()(const Json& e) const {
    out += e.message;
    if (e.line != 0) out += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
};

// Entries must be lower case, because only the message is folded before the search. They match
// inside longer words: "throttl" covers both "throttled" and "throttling".
constexpr std::array<std::string_view, 16> kTransientWords = {
    "429",        "529",        "500",      "502",     "503",
    "504",        "rate limit", "rate-limit", "overloaded", "throttl",
    "too many requests", "timed out", "timeout", "temporarily unavailable", "service unavailable",
    "connection reset"};

bool rejected_is_transient(std::string_view message) {
  std::string folded(message);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (std::string_view word : kTransientWords)
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// Appends, and keeps what the sink already holds.
void forge_error_text(const ForgeError& error, std::string& sink) { std::visit(TextWriter{sink}, error); }

std::string forge_error_text(const ForgeError& error) {
  std::string out;
  forge_error_text(error, out);
  return out;
}

bool is_transient_error(const ForgeError& error) {
  if (std::holds_alternative<Unreachable>(error)) return true;
  if (const auto* r = std::get_if<Rejected>(&error)) return rejected_is_transient(r->message);
  // Decided by the two flags alone; the text of a transfer error is not searched.
  if (const auto* t = std::get_if<Transfer>(&error)) return t->cause.timed_out || t->cause.connect_failed;
  return false;
}

}  // namespace kromet
