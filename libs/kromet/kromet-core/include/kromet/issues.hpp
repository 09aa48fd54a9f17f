// Working with lists of document issues: codes, the text form, the sort
// order, the numbered summary for a model, and the name helpers the critique
// builds its hints on.
#pragma once

#include "kromet/model.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kromet {

// "E105" and the like.
std::string_view issue_code(IssueKind kind);
std::string_view severity_name(IssueSeverity severity);
// "error [E105] line 7: unknown color key `Z` at column 3\n  fix: ...".
std::string issue_text(const DocIssue& issue);
// Stable: by line, column, severity, then code text.
void sort_issues(std::vector<DocIssue>& issues);
std::size_t count_severity(const std::vector<DocIssue>& issues, IssueSeverity severity);
// "1. (line 3) message — hint\n" for up to `limit` issues that are not advice.
std::string summarize_issues(const std::vector<DocIssue>& issues, std::size_t limit);

// Levenshtein distance over characters.
std::size_t edit_distance(std::string_view name, std::string_view candidate);
// The distance when it is at most `limit`, else none; the work is banded at
// the limit, so long names cost no more than the band.
std::optional<std::size_t> edit_distance_within(std::string_view name, std::string_view candidate,
                                                std::size_t limit);

// Sprites no anim places or tweens, in document order.
std::vector<std::string> unplayed_sprites(const PixelDocument& doc);
// "a, b, c" for up to 12 names, then ", … and N more".
std::string name_list_text(const std::vector<std::string>& names);

// Library failures as values: "{n} error(s) in kromet document",
// "json: {reason}", "io: {reason}", or a message shown as it is.
struct Error {
  enum class Reason : std::uint8_t { Document, Json, Io, Message };
  Reason reason = Reason::Message;
  std::string detail;        // the reason text (Json, Io, Message)
  std::size_t errors = 0;    // error count (Document)
  std::string text() const;
};

}  // namespace kromet
