// Reading theme file texts into ThemeFile records and colour texts into
// colours. The records are described once, as a small table of fields, and
// read by one routine, so every table follows the same rules: keys visited in
// byte order, unknown keys skipped, the first missing field reported in field
// order, and a table also accepted as an array of its fields.
#include "config/theme_file.hpp"

#include "records/problem.hpp"
#include "records/toml_read.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <toml++/toml.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

namespace tolvane {
namespace {

struct Schema;

struct Field {
  std::string_view key;
  const Schema* table = nullptr;  // null: a text field
  bool optional = false;          // absent reads as an empty text
};

struct Schema {
  std::string_view kind_text;   // for a value of the wrong kind
  std::string_view array_text;  // for an array with too few elements
  std::span<const Field> fields;
};

constexpr std::array palette_fields{
    Field{"black"},        Field{"red"},          Field{"green"},        Field{"yellow"},
    Field{"blue"},         Field{"magenta"},      Field{"cyan"},         Field{"white"},
    Field{"bright_black"}, Field{"bright_red"},   Field{"bright_green"}, Field{"bright_yellow"},
    Field{"bright_blue"},  Field{"bright_magenta"}, Field{"bright_cyan"}, Field{"bright_white"},
};
constexpr Schema palette_schema{"struct TerminalPaletteFile",
                                "struct TerminalPaletteFile with 16 elements", palette_fields};

constexpr std::array surfaces_fields{Field{"bg_deep"}, Field{"bg_panel"}, Field{"bg_bar"},
                                     Field{"bg_modal"}};
constexpr Schema surfaces_schema{"struct SurfacesFile", "struct SurfacesFile with 4 elements",
                                 surfaces_fields};

constexpr std::array text_fields{Field{"fg_bright"}, Field{"fg_muted"}, Field{"fg_ghost"}};
constexpr Schema text_schema{"struct TextFile", "struct TextFile with 3 elements", text_fields};

constexpr std::array accents_fields{Field{"neon"},   Field{"magenta"}, Field{"cyan"},
                                    Field{"purple"}, Field{"amber"},   Field{"danger"}};
constexpr Schema accents_schema{"struct AccentsFile", "struct AccentsFile with 6 elements",
                                accents_fields};

constexpr std::array borders_fields{Field{"idle"}, Field{"active"}};
constexpr Schema borders_schema{"struct BordersFile", "struct BordersFile with 2 elements",
                                borders_fields};

constexpr std::array terminal_fields{Field{"fg"}, Field{"bg"}, Field{"cursor"},
                                     Field{"selection_bg"}, Field{"palette", &palette_schema}};
constexpr Schema terminal_schema{"struct TerminalFile", "struct TerminalFile with 5 elements",
                                 terminal_fields};

constexpr std::array theme_fields{
    Field{"name"},
    Field{"description", nullptr, true},
    Field{"surfaces", &surfaces_schema},
    Field{"text", &text_schema},
    Field{"accents", &accents_schema},
    Field{"borders", &borders_schema},
    Field{"terminal", &terminal_schema},
};
constexpr Schema theme_schema{"struct ThemeFile", "struct ThemeFile with 7 elements", theme_fields};

constexpr std::size_t leaf_count(const Schema& schema) {
  std::size_t n = 0;
  for (const Field& f : schema.fields) n += f.table ? leaf_count(*f.table) : 1;
  return n;
}

// Name, description and the 35 colours.
constexpr std::size_t theme_leaves = leaf_count(theme_schema);
static_assert(theme_leaves == 37);

// A failure with the place in the text it concerns, when known.
struct Failure {
  std::string message;
  toml::source_region place;
};

// The value as the error texts describe it (integer `5`, boolean `true`),
// in the same words as every other settings reader.
using toml_read::describe;

using Leaves = std::array<std::string, theme_leaves>;

std::optional<Failure> read_record(const toml::node& node, const Schema& schema, Leaves& out,
                                   std::size_t base);

std::optional<Failure> read_field(const toml::node& node, const Field& field, Leaves& out,
                                  std::size_t at) {
  if (field.table) return read_record(node, *field.table, out, at);
  if (const auto* s = node.as_string()) {
    out[at] = s->get();
    return std::nullopt;
  }
  return Failure{records::invalid_type(describe(node), records::expected_name<std::string>()),
                 node.source()};
}

std::optional<Failure> read_table(const toml::table& table, const Schema& schema, Leaves& out,
                                  std::size_t base) {
  std::array<bool, 16> seen{};  // no record has more fields
  // toml++ keeps a table's keys ordered by their bytes, the order the keys
  // are visited in; the first failing value therefore decides the error.
  for (auto&& [key, value] : table) {
    std::size_t at = base;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const Field& field = schema.fields[i];
      if (field.key == key.str()) {
        seen[i] = true;
        if (auto failure = read_field(value, field, out, at)) return failure;
        break;
      }
      at += field.table ? leaf_count(*field.table) : 1;
    }
  }
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (!seen[i] && !schema.fields[i].optional)
      return Failure{records::missing_field(schema.fields[i].key), table.source()};
  }
  return std::nullopt;
}

std::optional<Failure> read_array(const toml::array& array, const Schema& schema, Leaves& out,
                                  std::size_t base) {
  std::size_t at = base;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const Field& field = schema.fields[i];
    if (i >= array.size())
      return Failure{records::invalid_length(array.size(), schema.array_text), array.source()};
    if (auto failure = read_field(*array.get(i), field, out, at)) return failure;
    at += field.table ? leaf_count(*field.table) : 1;
  }
  return std::nullopt;  // elements past the last field are ignored
}

std::optional<Failure> read_record(const toml::node& node, const Schema& schema, Leaves& out,
                                   std::size_t base) {
  if (const auto* table = node.as_table()) return read_table(*table, schema, out, base);
  if (const auto* array = node.as_array()) return read_array(*array, schema, out, base);
  return Failure{records::invalid_type(describe(node), schema.kind_text), node.source()};
}

// The report: a heading with line and column (counted from 1, the column in
// characters), the line itself and carets under the problem, then the
// message. Without a known place, the message alone.
std::string located(std::string_view text, const toml::source_region& place,
                    std::string_view message) {
  if (place.begin.line == 0) return std::string(message);
  std::size_t line_no = place.begin.line;
  std::size_t column = place.begin.column == 0 ? 1 : place.begin.column;
  std::string_view line;
  {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line_no && start <= text.size(); ++n) {
      std::size_t nl = text.find('\n', start);
      start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    }
    if (start <= text.size()) {
      line = text.substr(start);
      line = line.substr(0, line.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
  }
  std::size_t carets = 1;
  if (place.end.line == place.begin.line && place.end.column > column)
    carets = place.end.column - column;
  std::string gutter(fmt::formatted_size("{}", line_no), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line_no,
                     column, gutter, line_no, line, gutter, std::string(column - 1, ' '),
                     std::string(carets, '^'), message);
}

}  // namespace

std::expected<ThemeFile, std::string> read_theme_file(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text, std::string_view{});
  } catch (const toml::parse_error& e) {
    return std::unexpected(located(text, e.source(), e.description()));
  }
  // The root's own region is not always set; a missing top-level key points
  // at the start of the text.
  toml::source_region root_place{{1, 1}, {1, 1}, nullptr};

  Leaves leaves;
  if (auto failure = read_table(root, theme_schema, leaves, 0)) {
    const toml::source_region& place =
        failure->place.begin.line == 0 && failure->message.starts_with("missing field")
            ? root_place
            : failure->place;
    return std::unexpected(located(text, place, failure->message));
  }

  std::size_t i = 0;
  auto next = [&]() -> std::string { return std::move(leaves[i++]); };
  ThemeFile file;
  file.name = next();
  file.description = next();
  for (std::string* s : {&file.surfaces.bg_deep, &file.surfaces.bg_panel, &file.surfaces.bg_bar,
                         &file.surfaces.bg_modal, &file.text.fg_bright, &file.text.fg_muted,
                         &file.text.fg_ghost, &file.accents.neon, &file.accents.magenta,
                         &file.accents.cyan, &file.accents.purple, &file.accents.amber,
                         &file.accents.danger, &file.borders.idle, &file.borders.active,
                         &file.terminal.fg, &file.terminal.bg, &file.terminal.cursor,
                         &file.terminal.selection_bg})
    *s = next();
  TerminalPaletteFile& p = file.terminal.palette;
  for (std::string* s : {&p.black, &p.red, &p.green, &p.yellow, &p.blue, &p.magenta, &p.cyan,
                         &p.white, &p.bright_black, &p.bright_red, &p.bright_green,
                         &p.bright_yellow, &p.bright_blue, &p.bright_magenta, &p.bright_cyan,
                         &p.bright_white})
    *s = next();
  return file;
}

}  // namespace tolvane
