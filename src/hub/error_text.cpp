// Failure sentences of the hub's services.
#include "hub/error_text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvane::hub {
namespace {

// Turns a `HubError` into a sentence for the user, along two paths. `service_error_detail` tries
// the message of a JSON body first and falls back on `service_error_text`, which builds on the
// error's display text; both end in `one_line_clip`. `agent_platform_error_text` stands apart: it
// switches over the error kind and names the credential, time limit or base address involved. The
// small functions at the end supply a label and, for pages, their own 403 sentence.
bool names_html(std::string_view text) { return text.find("HTML page") != std::string_view::npos; }

// Both casts drop the remainder: 999ms stays "999ms", while 2500ms reads "2s".
std::string timeout_text(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

// The message of a JSON error body ("message", else "error"), with its
// code in parentheses when there is one.
std::optional<std::string> body_message(std::string_view body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value. That is no
  // object, so plain text and HTML leave here with none and the caller uses its other wording.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  std::string message;
  // A blank or non-string "message" does not end the search; "error" is still tried.
  for (const char* key : {"message", "error"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string() && !::base::trim_white_space(it->get<std::string>()).empty()) {
      message = it->get<std::string>();
      break;
    }
  }
  if (message.empty()) return std::nullopt;
  // A message "No space" with code 12 reads "No space (12)"; a code of another type, such as null
  // or a fraction, is left out.
  if (auto code = value.find("code"); code != value.end()) {
    if (code->is_string()) message += fmt::format(" ({})", code->get<std::string>());
    else if (code->is_number_integer()) message += fmt::format(" ({})", code->dump());
  }
  return message;
}

}  // namespace

// A word is joined on only when a separator or the end flushes it, so leading, trailing and
// repeated blanks vanish: "a\t\n b " becomes "a b". The limit applies to the joined text, not to
// the input.
std::string one_line_clip(std::string_view text, std::size_t limit) {
  std::string words;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!words.empty()) words += ' ';
    words += word;
    word.clear();
  };
  std::string clean = ::base::utf8_lossy(text);
  std::size_t at = 0;
  while (at < clean.size()) {
    auto ch = ::base::decode_utf8(clean, at);
    // At least one byte is taken per round, or a zero length would keep the loop on the same spot.
    std::size_t len = std::max<std::size_t>(::base::utf8_sequence_length(clean, at), 1);
    char32_t cp = ch.code_point;
    // C0 controls, DEL and C1 controls separate words just as blanks do, so an ESC between two
    // letters leaves two words.
    bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
    if (control || ::base::is_white_space(cp)) flush();
    else word.append(clean, at, len);
    at += len;
  }
  flush();
  return ellipsize(words, limit);
}

std::string service_error_text(const HubError& error, std::string_view label) {
  std::string text;
  if (error.kind == HubError::Kind::Status && error.status == 404)
    text = fmt::format("{} was not found, or you have no access to it ({})", label, error.display());
  else if (error.kind == HubError::Kind::TimedOut)
    text = fmt::format("{} — the server may still have done it; check before trying again", error.display());
  else
    text = error.display();
  return one_line_clip(text, 600);
}

std::string service_error_detail(const HubError& error, std::optional<std::string_view> label) {
  if (error.kind == HubError::Kind::Status) {
    // Without a usable JSON message, control falls through to the wordings below, which use the
    // error's display text.
    if (auto message = body_message(error.text)) {
      if (error.status == 404 && label)
        return one_line_clip(
            fmt::format("{} was not found, or you have no access to it (HTTP 404: {})", *label, *message), 600);
      return one_line_clip(fmt::format("HTTP {}: {}", error.status, *message), 600);
    }
  }
  // The time-out sentence does not contain the label, so "the event" does not show up in it.
  if (!label && error.kind == HubError::Kind::TimedOut) return service_error_text(error, "the event");
  if (!label) return one_line_clip(error.display(), 600);
  return service_error_text(error, *label);
}

std::string agent_platform_error_text(const ServiceConnection& connection, const HubError& error,
                                      std::string_view label, bool changes) {
  switch (error.kind) {
    case HubError::Kind::Status: {
      auto message = body_message(error.text);
      // A JSON message wins; otherwise the raw text goes through `read_error_body`, which blanks
      // control bytes and cuts it to 600 characters.
      std::string shown = message ? *message : read_error_body(error.text);
      if (error.status == 401 || error.status == 403) {
        std::string_view credential = connection.credential == Credential::PluginPat ? "the [plugins.brammock] pat"
                                      : connection.credential == Credential::ServicePat ? "the [brammock] pat"
                                                                                         : "the Morvale-scoped PAT";
        return fmt::format("HTTP {}: {} — brammock refused {} for {} (no access to it, or the token lacks a scope)",
                           error.status, shown, credential, label);
      }
      if (error.status == 404) {
        if (::base::trim_white_space(shown).empty())
          return fmt::format("{} was not found, or you have no access to it (HTTP 404)", label);
        return fmt::format("{} was not found, or you have no access to it (HTTP 404: {})", label, shown);
      }
      return fmt::format("HTTP {}: {}", error.status, shown);
    }
    case HubError::Kind::Decode:
      // A read, or an HTML page in place of a reply, gets no warning that the change may have
      // happened. `names_html` looks for words from `html_reply_text`, so rewording that constant
      // alters the choice made here.
      if (!changes || names_html(error.text))
        return fmt::format("brammock's answer for {} is not in a shape this tolvane reads ({})", label,
                           ellipsize(error.text, 200));
      return fmt::format(
          "brammock answered {} with a reply this tolvane cannot read ({}) — it may have happened; check before "
          "trying again",
          label, ellipsize(error.text, 200));
    case HubError::Kind::TimedOut:
      return fmt::format("network: timed out — brammock did not answer {} within {}{}", label,
                         timeout_text(connection.timeout),
                         changes ? "; it may still have happened — check before trying again" : "");
    case HubError::Kind::TooLarge:
      return fmt::format("brammock's answer for {} was too big to read: {}", label, error.display());
    case HubError::Kind::Network:
      return fmt::format("network: could not reach brammock at {} ({})", connection.base_url,
                         ellipsize(error.text, 200));
  }
  return error.display();
}

std::string agenda_error_text(HubError error) { return service_error_detail(error, "the dovrin agenda"); }

// A search changes nothing, so its time-outs and unreadable replies carry no "may have happened"
// warning.
std::string knowledge_search_error_text(const ServiceConnection& connection, HubError error) {
  return agent_platform_error_text(connection, error, "the knowledge search", false);
}

std::string chat_threads_error_text(HubError error) { return service_error_text(error, "pellor's threads"); }

std::string parent_page_error_text(std::string_view id, HubError error) {
  std::string label = fmt::format("parent page {}", id);
  // 403 is caught here because `service_error_text` has special wording only for 404 and
  // time-outs.
  if (error.kind == HubError::Kind::Status && error.status == 403)
    return fmt::format("you have no access to {} ({})", label, error.display());
  return service_error_text(error, label);
}

std::string page_write_error_text(std::string_view space, std::optional<std::string_view> parent, HubError error) {
  // Clipping to 60 characters keeps a long space name from using up the 600 that
  // `service_error_text` allows the whole sentence.
  std::string clipped = one_line_clip(space, 60);
  if (error.kind == HubError::Kind::Status && error.status == 403)
    return fmt::format("talvery will not let you write in space `{}` — that takes MEMBER or above there ({})", clipped,
                       error.display());
  std::string label = parent ? fmt::format("space `{}` or parent page {}", clipped, *parent)
                             : fmt::format("space `{}`", clipped);
  return service_error_text(error, label);
}

}  // namespace tolvane::hub
