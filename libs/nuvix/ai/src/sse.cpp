// Server-sent events, read line by line. Departures from the published
// format, kept on purpose because the providers' streams rely on them: a
// lone carriage return does not end a line, all trailing line feeds of the
// joined data are removed, event and id values are trimmed, and the pending
// name and id are forgotten at every empty line.
#include "nuvix_ai/sse.hpp"

#include <base/white_space.hpp>

namespace nuvix_ai {
namespace {

std::optional<std::uint32_t> parse_retry(std::string_view text) {
  text = base::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

AiError read_error(std::string_view text) { return AiError::transport("sse read: " + std::string(text)); }

}  // namespace

void SseReader::dispatch(std::vector<SseEvent>& out) {
  if (!data_.empty()) {
    while (!data_.empty() && data_.back() == '\n') data_.pop_back();
    out.push_back(SseEvent{std::move(data_), std::move(event_), std::move(id_), retry_});
  }
  data_.clear();
  event_.reset();
  id_.reset();
  retry_.reset();
}

std::optional<AiError> SseReader::line(std::string_view text, std::vector<SseEvent>& out) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) {
    dispatch(out);
    return std::nullopt;
  }
  if (starts_with(text, "event:")) {
    event_ = std::string(base::trim_white_space(text.substr(6)));
  } else if (starts_with(text, "data:")) {
    std::string_view value = text.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (data_.size() + value.size() + 1 > max_data_)
      return read_error("event data longer than " + std::to_string(max_data_) + " bytes");
    if (!data_.empty()) data_ += '\n';
    data_.append(value);
  } else if (starts_with(text, "id:")) {
    id_ = std::string(base::trim_white_space(text.substr(3)));
  } else if (starts_with(text, "retry:")) {
    retry_ = parse_retry(text.substr(6));
  }
  return std::nullopt;
}

std::optional<AiError> SseReader::take_lines(std::vector<SseEvent>& out) {
  for (const std::string& l : scratch_)
    if (auto err = line(l, out)) {
      failed_ = true;
      scratch_.clear();
      return err;
    }
  scratch_.clear();
  return std::nullopt;
}

std::optional<AiError> SseReader::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (failed_) return std::nullopt;
  auto err = lines_.feed(bytes, scratch_);
  // Lines completed before a bad one still count.
  if (auto line_err = take_lines(out)) return line_err;
  if (err) {
    failed_ = true;
    return read_error(*err);
  }
  return std::nullopt;
}

std::optional<AiError> SseReader::finish(std::vector<SseEvent>& out) {
  if (failed_) return std::nullopt;
  auto err = lines_.finish(scratch_);
  if (auto line_err = take_lines(out)) return line_err;
  if (err) {
    failed_ = true;
    return read_error(*err);
  }
  dispatch(out);
  failed_ = true;
  return std::nullopt;
}

SseParse sse_parse_all(std::string_view body) {
  SseParse result;
  SseReader reader;
  result.error = reader.feed(body, result.events);
  if (!result.error) result.error = reader.finish(result.events);
  return result;
}

}  // namespace nuvix_ai
