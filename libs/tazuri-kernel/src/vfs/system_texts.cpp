// The host-side services and the texts of the five system files, rendered
// anew on every read from what the services answer.
#include <tazuri_kernel/services.hpp>

#include <algorithm>
#include <array>

#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/grammar.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace detail = tazuri_zq::detail;

namespace {

// Holds the default host services, which refuse or report nothing used, and renders the texts of
// the system files from grant facts, egress grants and owner reach. The vocabulary table fixes the
// order and units of rungs, and the caps functions all work from it. Text from outside passes
// through filters such as clean_word and clean_field, which remove the characters that would break
// a line into wrong fields. The functions keep no state, so each text depends only on the
// arguments given.
struct VocabularyRung {
  std::string_view name;
  std::string_view unit;
};

// The fixed order of the rung vocabulary; "owner" is held only when signed.
constexpr std::array<VocabularyRung, 11> vocabulary{{{"disk", "units"},
                                                     {"mail", "messages"},
                                                     {"fabric", "bytes"},
                                                     {"edge", "units"},
                                                     {"infer", "tokens"},
                                                     {"exec", "units"},
                                                     {"app", "units"},
                                                     {"publish", "units"},
                                                     {"egress", "bytes"},
                                                     {"gpu", "ms"},
                                                     {"owner", "bytes"}}};

// Returns a pointer into the caller's vector, or null when the name is absent. It is valid only
// while that vector lives unchanged. With duplicate names the first one counts.
const Rung* first_rung(const std::vector<Rung>& rungs, std::string_view name) {
  const auto it = std::ranges::find_if(rungs, [&](const Rung& r) { return r.name == name; });
  return it == rungs.end() ? nullptr : &*it;
}

std::string lossy(std::string_view text) {
  if (detail::is_utf8(text)) return std::string(text);
  return detail::lossy_utf8(detail::as_bytes(text));
}

// Runs keep on each character of the text, and keep decides what to append to the output. The text
// is first made valid UTF-8, so that stepping through it character by character is well defined.
template <typename Keep>
std::string filter_scalars(std::string_view text, Keep keep) {
  const std::string valid = lossy(text);
  std::string out;
  // The loop has no step of its own because next_scalar moves pos forward.
  for (std::size_t pos = 0; pos < valid.size();) keep(out, detail::next_scalar(valid, pos));
  return out;
}

}  // namespace

GrantFacts UnsignedGrant::current() { return unsigned_grant_facts(); }

// Gives one row of zeros for each rung of the current facts, so the rows follow the same order as
// the rungs.
std::vector<RungUse> UnsignedGrant::usage() {
  std::vector<RungUse> rows;
  for (const Rung& r : current().rungs) rows.push_back(RungUse{r.name, 0, 0, 0, 0});
  return rows;
}

// The refusals of these services have the form of a code, a colon and a space, then a sentence.
// not_on_grid_wording splits error texts at that same separator.
std::expected<std::vector<std::uint8_t>, std::string> NoEgress::connection_call(std::string_view) {
  return std::unexpected(std::string("egress_refused: this computer lends no internet access"));
}

std::expected<std::vector<std::uint8_t>, std::string> NoOwnerSurfaces::call(std::string_view, std::string_view) {
  return std::unexpected(std::string("owner_none: this machine is not signed in to anyone's apps"));
}

std::expected<std::vector<std::uint8_t>, std::string> NoTopics::call(std::string_view) {
  return std::unexpected(std::string("bus_no_route: this computer can't carry topics"));
}

GrantFacts unsigned_grant_facts() {
  GrantFacts facts;
  facts.grid = GridFacts{"", "public", "public", true};
  // Stops at 10 of the 11 entries to leave out "owner", the last one. A new rung must therefore go
  // before "owner", and the count must change here, in caps_display_rungs and in
  // rungs_not_allowed.
  for (std::size_t i = 0; i < 10; ++i) facts.rungs.push_back(Rung{std::string(vocabulary[i].name), {}});
  return facts;
}

// A rung outside the vocabulary is still shown by caps_display_rungs, so it needs a unit and gets
// the general "units".
std::string_view rung_unit(std::string_view rung) {
  for (const VocabularyRung& v : vocabulary) {
    if (v.name == rung) return v.unit;
  }
  return "units";
}

// Chooses the rungs to show and their order. Unsigned facts show the first ten without budgets,
// whatever facts.rungs holds.
std::vector<Rung> caps_display_rungs(const GrantFacts& facts) {
  std::vector<Rung> shown;
  if (!facts.is_signed) {
    for (std::size_t i = 0; i < 10; ++i) shown.push_back(Rung{std::string(vocabulary[i].name), {}});
    return shown;
  }
  // Known rungs come first in vocabulary order, and unknown ones follow in the order they were
  // signed. A signed list of zeta, mail, disk, mail is shown as disk, mail, zeta, with the budget
  // of the first mail.
  for (const VocabularyRung& v : vocabulary) {
    if (const Rung* r = first_rung(facts.rungs, v.name)) shown.push_back(*r);
  }
  for (const Rung& r : facts.rungs) {
    const bool known = std::ranges::any_of(vocabulary, [&](const VocabularyRung& v) { return v.name == r.name; });
    if (!known && first_rung(shown, r.name) == nullptr) shown.push_back(r);
  }
  return shown;
}

// Lists the first ten rungs that a signed grant lacks. "owner" is never reported as missing, and
// an unsigned grant reports nothing because caps_text shows it every rung.
std::vector<std::string> rungs_not_allowed(const GrantFacts& facts) {
  std::vector<std::string> missing;
  if (!facts.is_signed) return missing;
  for (std::size_t i = 0; i < 10; ++i) {
    if (first_rung(facts.rungs, vocabulary[i].name) == nullptr) missing.emplace_back(vocabulary[i].name);
  }
  return missing;
}

std::string caps_text(const GrantFacts& facts) {
  std::string text;
  if (facts.is_signed) {
    text += "# what this machine may do, signed by " + std::string(tazuri_zq::hub_public_name) + " (generation " +
            std::to_string(facts.generation) + ")\n";
  } else {
    text += "# every rung: this computer has not received a signed list yet\n";
  }
  for (const Rung& r : caps_display_rungs(facts)) {
    const std::string unit(rung_unit(r.name));
    text += r.name;
    // A budget field of zero is left out of the line. A mail rung with 60 calls per minute and 500
    // units per day reads "mail 60 calls/min 500 messages/day", and a rung with no numbers is just
    // its name.
    if (r.budget.calls_per_minute != 0) text += " " + std::to_string(r.budget.calls_per_minute) + " calls/min";
    if (r.budget.units_per_minute != 0) text += " " + std::to_string(r.budget.units_per_minute) + " " + unit + "/min";
    if (r.budget.units_per_day != 0) text += " " + std::to_string(r.budget.units_per_day) + " " + unit + "/day";
    if (r.budget.concurrent != 0) text += " " + std::to_string(r.budget.concurrent) + " at once";
    text += "\n";
  }
  const std::vector<std::string> missing = rungs_not_allowed(facts);
  if (!missing.empty()) {
    text += "# not allowed:";
    for (const std::string& m : missing) text += " " + m;
    text += "\n";
  }
  return text;
}

// Makes the text a single word, so that it can stand between spaces in a line: "My Grid" becomes
// "My_Grid". White space is tested before controls, so a character that is both becomes an
// underscore and does not vanish.
std::string clean_word(std::string_view text) {
  return filter_scalars(text, [](std::string& out, char32_t c) {
    if (::base::is_white_space(c)) {
      out += '_';
    } else if (!detail::is_control(c)) {
      ::base::append_utf8(out, c);
    }
  });
}

// A blank id means there is no grid to name, even if a name is set. Otherwise the name is used, or
// the id when nothing of the name is left after cleaning.
std::optional<std::string> grid_display_name(const GrantFacts& facts) {
  if (detail::trim_space(facts.grid.id).empty()) return std::nullopt;
  std::string name = clean_word(facts.grid.name);
  if (!name.empty()) return name;
  return clean_word(facts.grid.id);
}

std::string grid_text(const GrantFacts& facts) {
  const std::optional<std::string> name = grid_display_name(facts);
  std::string mode = "public";
  if (name) {
    mode = clean_word(facts.grid.mode);
    // A named grid without a usable mode is described as "closed", the stricter word; "public" is
    // the default only when there is no grid name.
    if (mode.empty()) mode = "closed";
  }
  return name.value_or("public") + " " + mode + " library=" + (facts.grid.library ? "yes" : "no") + "\n";
}

// Allows up to 160 bytes of ASCII letters, digits and a few signs, with exactly one "@" that has
// something on both sides: "a@b" passes, "@b" and "a@" do not. No space can get in, so
// persona_text can use a space as its separator.
bool persona_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 160) return false;
  const bool bytes_ok = std::ranges::all_of(name, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
           c == '.' || c == '@' || c == '_';
  });
  if (!bytes_ok || std::ranges::count(name, '@') != 1) return false;
  const std::size_t at = name.find('@');
  return at > 0 && at + 1 < name.size();
}

// Trims both texts before checking them and lowers only A to Z, independent of the locale.
// "Bot@Hub" with " AGENT " gives "bot@hub" and "agent", while any other kind gives no persona.
std::optional<Persona> persona_from_texts(std::string_view name, std::string_view kind) {
  const std::string_view n = detail::trim_space(name);
  const std::string_view k = detail::trim_space(kind);
  if (!persona_name_ok(n)) return std::nullopt;
  std::string lower_kind(k);
  for (char& c : lower_kind) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower_kind != "agent" && lower_kind != "person") return std::nullopt;
  std::string lower_name(n);
  for (char& c : lower_name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return Persona{lower_name, lower_kind};
}

std::optional<std::string> persona_text(const GrantFacts& facts) {
  if (!facts.is_signed) return std::nullopt;
  const std::optional<Persona> p = persona_from_texts(facts.owner.name, facts.owner.kind);
  if (!p) return std::nullopt;
  return p->name + " " + p->kind + "\n";
}

// An empty optional means either an unknown path or a persona that cannot be shown, so a caller
// cannot tell the two apart from the result.
std::optional<std::string> grant_file_text(const GrantFacts& facts, std::string_view path) {
  if (path == "/etc/grid") return grid_text(facts);
  if (path == "/etc/caps") return caps_text(facts);
  if (path == "/etc/persona") return persona_text(facts);
  // Grant facts hold nothing for these two files; render_egress_file and owner_file_text build
  // their lines from separate lists.
  if (path == "/etc/egress" || path == "/etc/owner") return std::string();
  return std::nullopt;
}

// Rewords an unknown-target error to name the user's grid. Each nullopt means the error does not
// fit the expected form or no grid is named, so there is no new wording to offer.
std::optional<std::string> not_on_grid_wording(const GrantFacts& facts, std::string_view machine, std::string_view error) {
  const std::size_t colon = error.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view code = error.substr(0, colon);
  if (code != "mail_unknown_target" && code != "fabric_unknown_target") return std::nullopt;
  const std::optional<std::string> grid = grid_display_name(facts);
  if (!grid) return std::nullopt;
  const std::string_view rest = error.substr(colon + 2);
  const std::string ending = "` on " + std::string(tazuri_zq::hub_public_name);
  // The length test is needed even after both matches, because the opening text ends with the same
  // backquote that the ending starts with, and one backquote could serve for both. The length of
  // the target below would then wrap around.
  if (!rest.starts_with("no `") || !rest.ends_with(ending) || rest.size() < 4 + ending.size()) return std::nullopt;
  std::string target(rest.substr(4, rest.size() - 4 - ending.size()));
  // When the error quotes an empty target, the machine name passed in stands in for it.
  if (target.empty()) target = machine;
  return target + " is not on your grid (" + *grid + ")";
}

// Drops white space, controls and commas, because spaces separate the fields of a line and commas
// the items of a list.
std::string clean_field(std::string_view text) {
  return filter_scalars(text, [](std::string& out, char32_t c) {
    if (!::base::is_white_space(c) && !detail::is_control(c) && c != ',') ::base::append_utf8(out, c);
  });
}

std::string render_egress_file(const std::vector<EgressGrant>& grants) {
  const auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
      const std::string cleaned = clean_field(item);
      // An item with nothing left is skipped before its comma is written: "a,b", " " and "c" are
      // joined as "ab,c", without a doubled comma.
      if (cleaned.empty()) continue;
      if (!out.empty()) out += ',';
      out += cleaned;
    }
    return out;
  };
  std::string text;
  for (const EgressGrant& g : grants) {
    text += clean_field(g.name) + " " + std::to_string(g.port) + " " + joined(g.kinds) + " " + joined(g.addresses) + "\n";
  }
  return text;
}

// Keeps the valid part of the reach list: one entry for each surface, with its valid scopes in
// their first order and without repeats.
std::vector<SurfaceReach> owner_reach_clean(const std::vector<SurfaceReach>& reach) {
  std::vector<SurfaceReach> kept;
  for (const SurfaceReach& entry : reach) {
    if (!detail::valid_app(entry.surface)) continue;
    // Only entries already kept block a later one. A first entry without a valid scope is not
    // kept, so a second entry for the same surface can still count.
    if (std::ranges::any_of(kept, [&](const SurfaceReach& k) { return k.surface == entry.surface; })) continue;
    SurfaceReach clean{entry.surface, {}, entry.agents, entry.change};
    for (const std::string& scope : entry.scopes) {
      if (detail::valid_scope_of(scope, entry.surface) && std::ranges::find(clean.scopes, scope) == clean.scopes.end()) {
        clean.scopes.push_back(scope);
      }
    }
    if (!clean.scopes.empty()) kept.push_back(std::move(clean));
  }
  return kept;
}

std::string owner_file_text(const std::vector<SurfaceReach>& reach) {
  std::string text;
  for (const SurfaceReach& entry : owner_reach_clean(reach)) {
    text += entry.surface + " ";
    for (std::size_t i = 0; i < entry.scopes.size(); ++i) text += (i == 0 ? "" : ",") + entry.scopes[i];
    // change is tested first and decides alone, so an entry with change set reads "agents+change"
    // whatever its agents flag says.
    if (entry.change) {
      text += " agents+change";
    } else if (entry.agents) {
      text += " agents";
    }
    text += "\n";
  }
  return text;
}

}  // namespace tazuri_kernel
