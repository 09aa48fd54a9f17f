// session.json's record tree as text: the strict reader and the indented
// writer. The JSON itself is read by the shared reader (nesting limit,
// duplicate keys refused, nothing after the document); the records are then
// matched field by field with the shared record vocabulary, and a problem is
// reported at the place in the text of the value it concerns.
#include "state/session.hpp"

#include "base/json.hpp"
#include "records/json_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

namespace tolvane {
namespace {

using Json = nlohmann::ordered_json;

using records::Field;
using records::Json;
using records::Presence;
using records::Problem;
using records::Read;
using records::Reader;
using records::read_list;
using records::read_record;
using records::Step;
using records::store;
using records::variant_name;

// Turns the text of session.json into a SessionState and back. Reading goes down the tree:
// read_session_state parses the text, read_state matches the top record, and each nested record or
// list has its own read function, with the first problem handed up as the result. Writing mirrors
// this with one value function per record, which build a JSON tree that is written out at the end.
// This table serves both directions, so a new kind needs one entry here; Retired has none on
// purpose, as it stands for each name not listed.
constexpr std::array<std::pair<std::string_view, TabSnapshotKind>, 6> kind_names{{
    {"shell", TabSnapshotKind::Shell},
    {"daemon", TabSnapshotKind::Daemon},
    {"local_machine", TabSnapshotKind::LocalMachine},
    {"vesk", TabSnapshotKind::Vesk},
    {"viewer", TabSnapshotKind::Viewer},
    {"agent", TabSnapshotKind::Agent},
}};

// An unknown name is accepted, but a value that is no variant name at all is still an error. The
// unknown name itself is not kept, so a tab loaded this way is written back as "retired".
Read<TabSnapshotKind> read_kind(Reader& r, const Json& node) {
  auto name = variant_name(r, node, "enum TabSnapshotKind");
  if (!name) return std::unexpected(std::move(name.error()));
  for (const auto& [text, kind] : kind_names)
    if (text == *name) return kind;
  return TabSnapshotKind::Retired;  // another version's kind still loads
}

// Unlike a tab kind, an unknown side is an error, and as errors are handed up through every caller
// it refuses the whole session.
Read<ColumnSide> read_side(Reader& r, const Json& node) {
  auto name = variant_name(r, node, "enum ColumnSide");
  if (!name) return std::unexpected(std::move(name.error()));
  if (*name == "left") return ColumnSide::Left;
  if (*name == "right") return ColumnSide::Right;
  return std::unexpected(r.problem(records::unknown_variant(*name, "`left` or `right`")));
}

Read<ResumeSnapshot> read_resume(Reader& r, const Json& node) {
  static constexpr Field fields[] = {
      {"agent", Presence::Required}, {"session_id", Presence::Required}, {"name", Presence::Optional}};
  ResumeSnapshot out;
  // The callback gets the position of the field in the table above, so the cases must follow the
  // table's order. The other record readers here work the same way, with the last field or fields
  // under default.
  auto done = read_record(r, node, "struct ResumeSnapshot", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            switch (i) {
                              case 0: return store(r.text(v), out.agent);
                              case 1: return store(r.text(v), out.session_id);
                              default: return store(r.text(v), out.name);
                            }
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Read<TabSnapshot> read_tab(Reader& r, const Json& node) {
  static constexpr Field fields[] = {
      {"kind", Presence::Defaulted},          {"cwd", Presence::RequiredInArray},
      {"user_title", Presence::RequiredInArray}, {"last_command", Presence::RequiredInArray},
      {"machine_name", Presence::Optional},   {"vesk_folder", Presence::Optional},
      {"vesk_module", Presence::Optional},    {"vesk_slug", Presence::Optional},
      {"vesk_room", Presence::Optional},      {"key", Presence::Optional},
      {"resume", Presence::Optional},         {"viewer_path", Presence::Optional},
      {"agent_id", Presence::Optional},       {"agent_name", Presence::Optional},
      {"agent_tag", Presence::Optional},      {"agent_session", Presence::Optional},
  };
  TabSnapshot out;
  // Runs parallel to the field table: entry i is where the text of field i goes. Entries 0 and 10
  // are null because kind and resume are not plain texts. A field added to one table must be added
  // to the other at the same position, or texts land in the wrong member.
  std::optional<std::string>* texts[] = {
      nullptr,          &out.cwd,       &out.user_title, &out.last_command, &out.machine_name,
      &out.vesk_folder, &out.vesk_module, &out.vesk_slug, &out.vesk_room,   &out.key,
      nullptr,          &out.viewer_path, &out.agent_id, &out.agent_name,   &out.agent_tag,
      &out.agent_session};
  auto done = read_record(r, node, "struct TabSnapshot", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            // Fields 0 and 10 must be handled before the last line, which would
                            // otherwise follow their null entries. Adding a field before resume
                            // moves the 10 as well.
                            if (i == 0) return store(read_kind(r, v), out.kind);
                            if (i == 10) return store(read_resume(r, v), out.resume);
                            return store(r.text(v), *texts[i]);
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Read<WindowSnapshot> read_window(Reader& r, const Json& node) {
  static constexpr Field fields[] = {{"size", Presence::Required},
                                         {"pos", Presence::Optional},
                                         {"maximized", Presence::Defaulted},
                                         {"fullscreen", Presence::Defaulted},
                                         {"pixels_per_point", Presence::Optional}};
  WindowSnapshot out;
  auto done = read_record(r, node, "struct WindowSnapshot", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            switch (i) {
                              case 0: return store(r.pair(v), out.size);
                              case 1: return store(r.pair(v), out.pos);
                              case 2: return store(r.boolean(v), out.maximized);
                              case 3: return store(r.boolean(v), out.fullscreen);
                              default: return store(r.float32(v), out.pixels_per_point);
                            }
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The tab number is stored as read. It is not compared here with the list of tabs, so a number
// without a matching tab still loads.
Read<DeckCellSnapshot> read_cell(Reader& r, const Json& node) {
  static constexpr Field fields[] = {{"tab", Presence::Required}, {"weight", Presence::Required}};
  DeckCellSnapshot out;
  auto done = read_record(r, node, "struct DeckCellSnapshot", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            if (i == 0) return store(r.unsigned64(v), out.tab);
                            return store(r.float32(v), out.weight);
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Read<DeckRowSnapshot> read_row(Reader& r, const Json& node) {
  static constexpr Field fields[] = {{"weight", Presence::Required}, {"cells", Presence::Defaulted}};
  DeckRowSnapshot out;
  // Cells are read by handing read_cell to the list reader, with the same Reader passed along, so
  // that the place of a problem is tracked through the nesting.
  auto done = read_record(r, node, "struct DeckRowSnapshot", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            if (i == 0) return store(r.float32(v), out.weight);
                            return store(read_list<DeckCellSnapshot>(
                                             r, v, [&](const Json& c) { return read_cell(r, c); }),
                                         out.cells);
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Read<DeckColumnSnapshot> read_column(Reader& r, const Json& node) {
  static constexpr Field fields[] = {
      {"tab", Presence::Required}, {"side", Presence::Required}, {"weight", Presence::Required}};
  DeckColumnSnapshot out;
  auto done = read_record(r, node, "struct DeckColumnSnapshot", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            switch (i) {
                              case 0: return store(r.unsigned64(v), out.tab);
                              case 1: return store(read_side(r, v), out.side);
                              default: return store(r.float32(v), out.weight);
                            }
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// An origin names its variant under "kind", anywhere in the object; the
// other members are read as that variant's fields once the tag is known.
Read<Origin> read_origin(Reader& r, const Json& node) {
  // Points into node, which outlives this call, so the tag is not copied.
  const Json* tag = nullptr;
  Json fields_only;
  if (node.is_object()) {
    // Set to an empty object up front, so that an origin holding only "kind" still reaches the
    // record reader as an object and is reported for its missing fields, not for being null.
    fields_only = Json::object();
    for (const auto& [key, value] : node.items()) {
      // The tag must not stay among the fields, since neither variant's table lists it. Duplicate
      // keys were refused when the text was parsed, so there is one "kind" at most.
      if (key == "kind") tag = &value;
      else fields_only[key] = value;
    }
    if (!tag) return std::unexpected(r.problem(records::missing_field("kind")));
  } else if (node.is_array()) {
    // Checked before element 0 is touched, as an empty array has no tag to read.
    if (node.empty())
      return std::unexpected(r.problem(records::invalid_length(0, "internally tagged enum Origin")));
    tag = &node[0];
    fields_only = Json::array();
    // ["cell", 0, 2, 1.0, 1.0, false] becomes [0, 2, 1.0, 1.0, false], which is the array form of
    // the cell fields in table order.
    for (std::size_t i = 1; i < node.size(); ++i) fields_only.push_back(node[i]);
  } else {
    return std::unexpected(r.invalid_type(node, "internally tagged enum Origin"));
  }
  // Where a problem with the tag is reported: the member "kind" of an object or element 0 of an
  // array.
  Step tag_step = node.is_object() ? Step::member("kind") : Step::element(0);
  auto name = r.inside(tag_step, [&]() -> Read<std::string> {
    if (!tag->is_string()) return std::unexpected(r.invalid_type(*tag, "variant identifier"));
    return tag->get<std::string>();
  });
  if (!name) return std::unexpected(std::move(name.error()));

  // In the array form the fields follow the tag, one element later than
  // the record reader counts them.
  const std::size_t depth = r.depth();
  // Moves a problem's place back to the original array. A bad weight in the array form of a cell
  // is element 2 of fields_only but element 3 of the text, so the index goes up by one. Only the
  // first step below this origin is changed: steps above it belong to the parents, and steps
  // further down count inside elements that were copied whole. A problem with the record itself
  // has no such step and stays as it is.
  auto shifted = [&](Problem problem) {
    if (node.is_array() && problem.path.size() > depth && problem.path[depth].is_index)
      ++problem.path[depth].index;
    return problem;
  };
  if (*name == "cell") {
    static constexpr Field fields[] = {{"row", Presence::Required},
                                           {"index", Presence::Required},
                                           {"weight", Presence::Required},
                                           {"row_weight", Presence::Required},
                                           {"alone", Presence::Required}};
    Origin::Cell cell;
    // Reads fields_only rather than node, so a failure has to pass through shifted before it is
    // returned.
    auto done = read_record(r, fields_only, "struct variant Origin::Cell", fields,
                            [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                              switch (i) {
                                case 0: return store(r.unsigned64(v), cell.row);
                                case 1: return store(r.unsigned64(v), cell.index);
                                case 2: return store(r.float32(v), cell.weight);
                                case 3: return store(r.float32(v), cell.row_weight);
                                default: return store(r.boolean(v), cell.alone);
                              }
                            });
    if (!done) return std::unexpected(shifted(std::move(done.error())));
    return Origin{cell};
  }
  if (*name == "column") {
    static constexpr Field fields[] = {
        {"side", Presence::Required}, {"index", Presence::Required}, {"weight", Presence::Required}};
    Origin::Column column;
    auto done = read_record(r, fields_only, "struct variant Origin::Column", fields,
                            [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                              switch (i) {
                                case 0: return store(read_side(r, v), column.side);
                                case 1: return store(r.unsigned64(v), column.index);
                                default: return store(r.float32(v), column.weight);
                              }
                            });
    if (!done) return std::unexpected(shifted(std::move(done.error())));
    return Origin{column};
  }
  // The name itself is what is wrong here, so the problem is placed at the tag and not at the
  // whole origin.
  return std::unexpected(r.inside(tag_step, [&] {
    return r.problem(records::unknown_variant(*name, "`cell` or `column`"));
  }));
}

Read<MinimizedSnapshot> read_minimized(Reader& r, const Json& node) {
  static constexpr Field fields[] = {{"tab", Presence::Required}, {"origin", Presence::Required}};
  MinimizedSnapshot out;
  auto done = read_record(r, node, "struct MinimizedSnapshot", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            if (i == 0) return store(r.unsigned64(v), out.tab);
                            return store(read_origin(r, v), out.origin);
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Read<DeckSnapshot> read_deck(Reader& r, const Json& node) {
  static constexpr Field fields[] = {{"rows", Presence::Defaulted},
                                         {"columns", Presence::Defaulted},
                                         {"minimized", Presence::Defaulted},
                                         {"body_weight", Presence::Optional}};
  DeckSnapshot out;
  // Three of the four fields are lists, each with its own element reader; a problem inside any
  // element ends the reading of the deck.
  auto done = read_record(
      r, node, "struct DeckSnapshot", fields,
      [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
        switch (i) {
          case 0:
            return store(read_list<DeckRowSnapshot>(r, v, [&](const Json& x) { return read_row(r, x); }),
                         out.rows);
          case 1:
            return store(
                read_list<DeckColumnSnapshot>(r, v, [&](const Json& x) { return read_column(r, x); }),
                out.columns);
          case 2:
            return store(
                read_list<MinimizedSnapshot>(r, v, [&](const Json& x) { return read_minimized(r, x); }),
                out.minimized);
          default: return store(r.float32(v), out.body_weight);
        }
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Read<SessionState> read_state(Reader& r, const Json& node) {
  static constexpr Field fields[] = {
      {"version", Presence::Defaulted}, {"tabs", Presence::Defaulted},
      {"deck", Presence::Optional},     {"active", Presence::Optional},
      {"window", Presence::Optional},   {"saved_at", Presence::Optional}};
  // The version is stored but not examined here, so a file with another number is read by the same
  // rules.
  SessionState out;
  auto done = read_record(
      r, node, "struct SessionState", fields,
      [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
        switch (i) {
          case 0: return store(r.unsigned32(v), out.version);
          case 1:
            return store(read_list<TabSnapshot>(r, v, [&](const Json& x) { return read_tab(r, x); }),
                         out.tabs);
          case 2: return store(read_deck(r, v), out.deck);
          case 3: return store(r.unsigned64(v), out.active);
          case 4: return store(read_window(r, v), out.window);
          default: return store(r.text(v), out.saved_at);
        }
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// --------------------------------------------------------------- writing

// A 32-bit float as the double whose shortest form is the float's own
// shortest form, so 0.8f is written 0.8 and not 0.800000011920929.
Json float_value(float value) {
  // Infinities and NaN have no number in JSON, so they all leave as the same quiet NaN instead of
  // going through the text conversion.
  if (!std::isfinite(value)) return Json(std::numeric_limits<double>::quiet_NaN());
  char buffer[32];
  // Called without a format or precision, to_chars gives the shortest text that reads back as the
  // same float, which fits easily in 32 characters.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The starting value is the plain widening, which from_chars leaves in place should it fail to
  // parse. Normally it is replaced: 1.1f gives the text "1.1" and then the double nearest to 1.1.
  double widened = value;
  std::from_chars(buffer, end, widened);
  return Json(widened);
}

// For fields that stay in the output when absent, as null. Fields that are left out altogether use
// the local maybe in tab_value.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::string_view kind_text(TabSnapshotKind kind) {
  for (const auto& [text, k] : kind_names)
    if (k == kind) return text;
  // Not in kind_names, so read_kind maps this word back to Retired and such a tab survives
  // repeated loading and saving.
  return "retired";
}

std::string_view side_text(ColumnSide side) { return side == ColumnSide::Left ? "left" : "right"; }

Json pair_value(const std::array<float, 2>& pair) {
  return Json::array({float_value(pair[0]), float_value(pair[1])});
}

Json tab_value(const TabSnapshot& tab) {
  // The JSON type keeps the order of insertion, so the order of the statements in these value
  // functions is the order of the keys in the file.
  Json out = Json::object();
  out["kind"] = kind_text(tab.kind);
  out["cwd"] = optional_text(tab.cwd);
  out["user_title"] = optional_text(tab.user_title);
  out["last_command"] = optional_text(tab.last_command);
  // Adds the key only when there is a text. An empty text is still written, so it stays distinct
  // from an absent one.
  auto maybe = [&](std::string_view key, const std::optional<std::string>& text) {
    if (text) out[std::string(key)] = *text;
  };
  maybe("machine_name", tab.machine_name);
  maybe("vesk_folder", tab.vesk_folder);
  maybe("vesk_module", tab.vesk_module);
  maybe("vesk_slug", tab.vesk_slug);
  maybe("vesk_room", tab.vesk_room);
  maybe("key", tab.key);
  // Placed between key and viewer_path to keep the same order as the field table in read_tab.
  if (tab.resume) {
    Json resume = Json::object();
    resume["agent"] = tab.resume->agent;
    resume["session_id"] = tab.resume->session_id;
    if (tab.resume->name) resume["name"] = *tab.resume->name;
    out["resume"] = std::move(resume);
  }
  maybe("viewer_path", tab.viewer_path);
  maybe("agent_id", tab.agent_id);
  maybe("agent_name", tab.agent_name);
  maybe("agent_tag", tab.agent_tag);
  maybe("agent_session", tab.agent_session);
  return out;
}

Json origin_value(const Origin& origin) {
  Json out = Json::object();
  // The two branches must cover every alternative of place: std::get in the second throws if the
  // variant holds anything but a column.
  if (const auto* cell = std::get_if<Origin::Cell>(&origin.place)) {
    out["kind"] = "cell";
    out["row"] = cell->row;
    out["index"] = cell->index;
    out["weight"] = float_value(cell->weight);
    out["row_weight"] = float_value(cell->row_weight);
    out["alone"] = cell->alone;
  } else {
    const auto& column = std::get<Origin::Column>(origin.place);
    out["kind"] = "column";
    out["side"] = side_text(column.side);
    out["index"] = column.index;
    out["weight"] = float_value(column.weight);
  }
  return out;
}

Json deck_value(const DeckSnapshot& deck) {
  Json out = Json::object();
  Json rows = Json::array();
  for (const DeckRowSnapshot& row : deck.rows) {
    Json cells = Json::array();
    // A braced list of pairs that each begin with a text becomes an object, not an array, so each
    // cell is written with the keys "tab" and "weight".
    for (const DeckCellSnapshot& cell : row.cells)
      cells.push_back(Json{{"tab", cell.tab}, {"weight", float_value(cell.weight)}});
    Json r = Json::object();
    r["weight"] = float_value(row.weight);
    r["cells"] = std::move(cells);
    rows.push_back(std::move(r));
  }
  // Rows are written even when empty, while empty columns and minimized lists are left out below.
  // The reader starts from empty lists and does not require these fields, so both forms load as
  // the same deck.
  out["rows"] = std::move(rows);
  if (!deck.columns.empty()) {
    Json columns = Json::array();
    for (const DeckColumnSnapshot& column : deck.columns) {
      Json c = Json::object();
      c["tab"] = column.tab;
      c["side"] = side_text(column.side);
      c["weight"] = float_value(column.weight);
      columns.push_back(std::move(c));
    }
    out["columns"] = std::move(columns);
  }
  if (!deck.minimized.empty()) {
    Json minimized = Json::array();
    for (const MinimizedSnapshot& m : deck.minimized) {
      Json entry = Json::object();
      entry["tab"] = m.tab;
      entry["origin"] = origin_value(m.origin);
      minimized.push_back(std::move(entry));
    }
    out["minimized"] = std::move(minimized);
  }
  if (deck.body_weight) out["body_weight"] = float_value(*deck.body_weight);
  return out;
}

Json window_value(const WindowSnapshot& window) {
  Json out = Json::object();
  out["size"] = pair_value(window.size);
  if (window.pos) out["pos"] = pair_value(*window.pos);
  // Only true is written for the two flags; a missing one is filled in by the reader as a
  // Defaulted field.
  if (window.maximized) out["maximized"] = true;
  if (window.fullscreen) out["fullscreen"] = true;
  if (window.pixels_per_point) out["pixels_per_point"] = float_value(*window.pixels_per_point);
  return out;
}

}  // namespace

std::expected<SessionState, std::string> read_session_state(std::string_view text) {
  auto document = json::read_ordered(text, json::ReadOptions{.refuse_duplicate_keys = true});
  // Text that is not acceptable JSON ends here with the parser's own message; no record has been
  // looked at yet.
  if (!document) return std::unexpected(std::move(document.error().message));
  Reader reader;
  auto state = read_state(reader, *document);
  // A Problem holds only a path of steps into the tree, so the original text is needed again to
  // turn that path into a place the message can name.
  if (!state) return std::unexpected(records::located(text, state.error()));
  // The result differs in its error type from the one returned here, so the state is moved out by
  // hand instead of being copied with all its tabs.
  return std::move(*state);
}

void write_session_state(const SessionState& state, std::string& out) {
  Json root = Json::object();
  // Always 1, whatever state.version holds: a state read with another number is written in the
  // present form.
  root["version"] = 1;
  Json tabs = Json::array();
  for (const TabSnapshot& tab : state.tabs) tabs.push_back(tab_value(tab));
  root["tabs"] = std::move(tabs);
  // A missing deck is written as null, while a missing active, window or saved_at leaves its key
  // out. All four are Optional to read_state.
  root["deck"] = state.deck ? deck_value(*state.deck) : Json(nullptr);
  if (state.active) root["active"] = *state.active;
  if (state.window) root["window"] = window_value(*state.window);
  if (state.saved_at) root["saved_at"] = *state.saved_at;
  // The text is appended, so anything already in out stays in front of it; a caller that reuses a
  // buffer has to clear it first.
  out += json::write(root, json::Layout::Indented);
}

}  // namespace tolvane
