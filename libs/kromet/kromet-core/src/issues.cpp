// Issue codes, ordering and summaries, and the name helpers.
#include "kromet/issues.hpp"

#include "kromet/text.hpp"

#include <algorithm>
#include <set>

namespace kromet {

namespace {

constexpr std::string_view kCodes[kIssueKindCount] = {
    "E001", "E002", "E003", "E004", "E005", "E006", "E007", "E008", "E009", "E010", "E011",
    "E101", "E102", "E103", "E104", "E105", "E106",
    "E201", "E202", "E203", "E204", "E205", "E206", "E207", "E208", "E209",
    "W301", "W302", "W303", "W304", "W305", "W306", "W307", "W308",
    "A401", "A402", "A403", "A404", "A405", "A406", "A407",
    "E501", "E502", "E503", "E504", "E505", "E506", "E507", "E508", "E510", "E511", "E512",
    "W601", "W602", "W603", "W604", "W605", "W606", "W607", "W608",
    "A701", "A702", "A703",
};

// Distances are counted in char32_t characters, not bytes, so one accented letter is not charged
// as several edits.
std::vector<char32_t> chars(std::string_view s) { return row_cells(s); }

}  // namespace

// The table is indexed by enum value, so its entries must stay in the enum's order. A code cannot
// be worked out from its position, as E508 is followed directly by E510.
std::string_view issue_code(IssueKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kIssueKindCount ? kCodes[i] : std::string_view("????");
}

std::string_view severity_name(IssueSeverity severity) {
  switch (severity) {
    case IssueSeverity::Error: return "error";
    case IssueSeverity::Warning: return "warning";
    case IssueSeverity::Advice: return "advice";
  }
  return "error";
}

std::string issue_text(const DocIssue& issue) {
  std::string out(severity_name(issue.severity));
  out += " [";
  out += issue_code(issue.kind);
  out += "] ";
  if (issue.pos.line != 0) out += "line " + std::to_string(issue.pos.line) + ": ";
  out += issue.message;
  if (issue.hint) out += "\n  fix: " + *issue.hint;
  return out;
}

void sort_issues(std::vector<DocIssue>& issues) {
  std::stable_sort(issues.begin(), issues.end(), [](const DocIssue& a, const DocIssue& b) {
    if (a.pos.line != b.pos.line) return a.pos.line < b.pos.line;
    if (a.pos.column != b.pos.column) return a.pos.column < b.pos.column;
    if (a.severity != b.severity) return a.severity < b.severity;
    return issue_code(a.kind) < issue_code(b.kind);
  });
}

std::size_t count_severity(const std::vector<DocIssue>& issues, IssueSeverity severity) {
  return static_cast<std::size_t>(
      std::count_if(issues.begin(), issues.end(), [&](const DocIssue& i) { return i.severity == severity; }));
}

std::string summarize_issues(const std::vector<DocIssue>& issues, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (const DocIssue& issue : issues) {
    if (issue.severity == IssueSeverity::Advice) continue;
    ++kept;
    // Continues instead of stopping so that kept still counts the rest. Five errors with limit 3
    // list three and then report 2 more.
    if (kept > limit) continue;
    out += std::to_string(kept) + ". ";
    if (issue.pos.line != 0) out += "(line " + std::to_string(issue.pos.line) + ") ";
    out += issue.message;
    if (issue.hint) out += " — " + *issue.hint;
    out += "\n";
  }
  if (kept > limit) {
    out += "...and " + std::to_string(kept - limit) +
           " more of the same kind. Fix every occurrence, not just the ones listed.\n";
  }
  return out;
}

// Counts the insertions, deletions and replacements between the names; "rect" and "rest" are 1
// apart, and two swapped letters cost 2. Only the previous and current rows are kept, and after
// the final swap the answer is in prev.
std::size_t edit_distance(std::string_view name, std::string_view candidate) {
  const auto a = chars(name), b = chars(candidate);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Gives the same distance as edit_distance when it is within the limit and an empty result
// otherwise.
std::optional<std::size_t> edit_distance_within(std::string_view name, std::string_view candidate,
                                                std::size_t limit) {
  const auto a = chars(name), b = chars(candidate);
  const std::size_t n = a.size(), m = b.size();
  // Every surplus character costs at least one edit, so the length difference alone can rule a
  // name out.
  if ((n > m ? n - m : m - n) > limit) return std::nullopt;
  // Cells farther than `limit` from the diagonal can only hold distances
  // above the limit; they are kept at limit + 1.
  const std::size_t over = limit + 1;
  std::vector<std::size_t> prev(m + 1, over), cur(m + 1, over);
  for (std::size_t j = 0; j <= std::min(m, limit); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    // Only columns within limit of the diagonal are worked out. With limit 1, row 3 covers columns
    // 2 to 4, or fewer if the candidate is shorter.
    const std::size_t lo = i > limit ? i - limit : 0;
    const std::size_t hi = std::min(m, i + limit);
    // Only the band and one cell on each side of it are ever read.
    std::size_t row_min = over;
    if (lo == 0) {
      cur[0] = i;
      row_min = i;
    } else {
      // After a swap, cur still holds values from two rows back. This cell and the one just past
      // the band are read as neighbours, so both must be reset.
      cur[lo - 1] = over;
    }
    for (std::size_t j = std::max<std::size_t>(lo, 1); j <= hi; ++j) {
      const std::size_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      cur[j] = std::min(v, over);
      row_min = std::min(row_min, cur[j]);
    }
    if (hi + 1 <= m) cur[hi + 1] = over;
    // The smallest value in a row never falls in later rows, so once it passes the limit the
    // result must too.
    if (row_min > limit) return std::nullopt;
    std::swap(prev, cur);
  }
  if (prev[m] > limit) return std::nullopt;
  return prev[m];
}

// Collects each sprite name used by a step's placements or a tween, then returns the others in
// document order.
std::vector<std::string> unplayed_sprites(const PixelDocument& doc) {
  std::set<std::string, std::less<>> used;
  for (const Anim& anim : doc.anims) {
    for (const AnimEntry& e : anim.entries) {
      if (const Step* s = std::get_if<Step>(&e)) {
        for (const Placement& p : s->placements) used.insert(p.sprite);
      } else {
        // Whatever is not a Step is taken to be a Tween; a third kind of entry would make std::get
        // throw.
        used.insert(std::get<Tween>(e).sprite);
      }
    }
  }
  std::vector<std::string> out;
  for (const Sprite& s : doc.sprites) {
    if (!used.contains(s.name)) out.push_back(s.name);
  }
  return out;
}

// Shows at most 12 names, each passed through clip40. A list of 14 ends with "and 2 more".
std::string name_list_text(const std::vector<std::string>& names) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(names.size(), 12);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += clip40(names[i]);
  }
  if (names.size() > 12) out += ", … and " + std::to_string(names.size() - 12) + " more";
  return out;
}

// A document error reports only its count and leaves detail out. The return after the switch
// covers a reason outside the listed ones.
std::string Error::text() const {
  switch (reason) {
    case Reason::Document: return std::to_string(errors) + " error(s) in kromet document";
    case Reason::Json: return "json: " + detail;
    case Reason::Io: return "io: " + detail;
    case Reason::Message: return detail;
  }
  return detail;
}

}  // namespace kromet
