// The built-in vesk table and its installer. A vesk built in vesks/ comes
// with its own module and manifest; the others are placeholders (a bare
// module carrying its slug) until their builds take their place; the
// installer rewrites each file once then.
#include "vesk/bundled.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>

#include <base/utf8.hpp>

#include "base/log.hpp"
#include "vesk/folders.hpp"
#include "vesks/embedded.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// Keeps the list of built-in vesks and puts them on disk. rows() holds the descriptions, and
// table() turns them once into manifest texts and module bytes, using the embedded build where
// there is one and generated placeholders otherwise. install_builtin_vesks brings the bundled
// folder in line with that table, including removing what no longer belongs there.
// builtin_catalog_entries parses the same manifests for the catalog.
const log::Target bundled_log{"tolvane::vesk::bundled"};

// One built-in vesk. The slug names its folder and module file and must be unique. The other
// fields feed manifest_text, so they have no effect for a row whose module is embedded, since that
// one brings its own manifest.
struct Row {
  const char* slug;
  const char* title;
  const char* version;
  const char* description;
  std::vector<const char*> capabilities;
  bool room_storage;
  bool nav;
  std::vector<const char*> host_calls;
  bool live;
};

const char* const plain[] = {"CANVAS", "INPUT_POINTER", "INPUT_KEYBOARD", "WALLCLOCK", "HOST_CALL"};
// Unlike plain, this set has no HOST_CALL. In the table below a row lists host calls exactly when
// its capabilities include HOST_CALL, and sets room_storage exactly when they include STORAGE_KV;
// keep these in step when adding a row.
const char* const shared[] = {"CANVAS", "INPUT_POINTER", "INPUT_KEYBOARD", "STORAGE_KV", "REALTIME", "RANDOMNESS",
                              "WALLCLOCK"};

std::vector<const char*> shared_plus(std::initializer_list<const char*> more) {
  std::vector<const char*> out(std::begin(shared), std::end(shared));
  out.insert(out.end(), more);
  return out;
}

// The tables live for the whole process and are never destroyed: the detached
// store thread may still be reading them while the program's exit runs.
const std::vector<Row>& rows() {
  static const auto* table = new std::vector<Row>{
      {"activity", "Activity", "0.1.0", "What your agents did lately, as it happens.",
       {std::begin(plain), std::end(plain)}, false, true, {"tolvane:activity.recent"}, true},
      {"agents", "Agents", "0.1.0", "Your agents at a glance: working, waiting on you, done.",
       {std::begin(plain), std::end(plain)}, false, true,
       {"tolvane:agents.list", "tolvane:tiles.list", "tolvane:tile.focus"}, true},
      {"board", "Board", "0.1.0", "Cards in columns, shared with everyone in the room.", shared_plus({}), true, false,
       {}, true},
      {"countdown", "Countdown", "0.1.0", "Days to the dates that matter.", shared_plus({}), true, false, {}, true},
      {"devtools", "Dev tools", "0.1.0", "JSON, Base64, URLs, tokens, times and ids, worked out here.",
       {"CANVAS", "INPUT_POINTER", "INPUT_KEYBOARD", "RANDOMNESS", "WALLCLOCK", "HOST_CALL"}, false, true,
       {"tolvane:clipboard.write"}, true},
      {"habits", "Habits", "0.1.0", "Small daily habits and their streaks.", shared_plus({}), true, false, {}, true},
      {"keys", "Keys", "0.1.0", "The shortcuts you keep forgetting, one click from the shell.",
       {"CANVAS", "INPUT_POINTER", "INPUT_KEYBOARD", "WALLCLOCK", "HOST_CALL"}, false, true,
       {"tolvane:shell.type", "tolvane:clipboard.write"}, true},
      {"links", "Links", "0.1.0", "Links worth keeping, sorted and filtered.", shared_plus({"OPEN_URL"}), true, false,
       {}, true},
      {"notes", "Notes", "0.1.0", "Short notes, kept with the room.", shared_plus({}), true, false, {}, true},
      {"projects", "Projects", "0.1.0", "The folders you work in, a click from a new shell.",
       shared_plus({"HOST_CALL"}), true, true,
       {"tolvane:tiles.list", "tolvane:shell.open", "tolvane:tile.focus", "tolvane:clipboard.write"}, true},
      {"regex", "Regex", "0.1.0", "Try a pattern on sample lines and see what it matches.", shared_plus({}), true,
       true, {}, true},
      {"snippets", "Snippets", "0.1.0", "Commands you reuse, typed at the prompt for you to run.",
       shared_plus({"HOST_CALL"}), true, true,
       {"tolvane:shell.type", "tolvane:shell.open", "tolvane:clipboard.write"}, true},
      {"split", "Split", "0.1.0", "Shared costs and who owes whom.", shared_plus({}), true, false, {}, true},
      {"timer", "Timer", "0.1.1", "Timers everyone in the room sees.", shared_plus({"AUDIO"}), true, false, {}, true},
      {"todo", "To-do list", "0.1.1", "A to-do list, shared with the room.", shared_plus({}), true, false, {}, false},
      {"tracker", "Tracker", "0.1.0", "Numbers over days, drawn as a chart.", shared_plus({}), true, false, {}, true},
      {"whiteboard", "Whiteboard", "0.1.1", "Draw together.",
       {"CANVAS", "INPUT_POINTER", "STORAGE_KV", "REALTIME", "RANDOMNESS", "WALLCLOCK"}, true, false, {}, false},
  };
  return *table;
}

// Standard Base64 with padding: each three bytes become four characters of six bits.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise spread
    // its sign bit over the other two.
    uint32_t n = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  // One or two bytes are left, with missing ones taken as zero. "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) << 8 : 0);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string manifest_text(const Row& row) {
  using json = nlohmann::ordered_json;
  // The ordered type writes keys in the order they are set here. Reordering these assignments
  // changes the text, and the installer compares the manifest on disk byte for byte.
  json m;
  m["slug"] = row.slug;
  m["version"] = row.version;
  m["title"] = row.title;
  m["description"] = row.description;
  m["author"] = "dravik";
  m["abiVersion"] = "vesk-abi/1";
  m["runtimeKind"] = "core-wasm";
  m["capabilities"] = row.capabilities;
  // The key is left out, not written as an empty list, when there are no host calls.
  if (!row.host_calls.empty()) m["hostCalls"] = row.host_calls;
  if (row.room_storage) m["storage"] = json{{"kv", "room"}};
  // 720 by 420 reduces to 12:7, so the three values must change together.
  m["canvas"] = json{{"width", 720}, {"height", 420}, {"aspect", "12:7"}};
  // The icon is a rounded square with the first byte of the title on it. Titles must therefore be
  // non-empty and start with a plain ASCII letter; a multi-byte letter would be cut and "<" or "&"
  // would break the SVG.
  const std::string svg = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)") +
                          R"(<rect width="24" height="24" rx="5" fill="#3b4252"/><text x="12" y="17" )" +
                          R"(font-size="13" text-anchor="middle" fill="#eceff4">)" + std::string(1, row.title[0]) +
                          "</text></svg>";
  m["brand"] = json{{"icon", "data:image/svg+xml;base64," + base64(svg)}};
  m["limits"] = json{{"maxMemoryMb", 16}, {"maxFuel", 2000000}};
  // Each vesk gets a pin mount; the nav mount is added only for rows that ask for it.
  json mounts = json::array();
  mounts.push_back(json{{"kind", "pin"}, {"label", row.title}, {"desc", row.description}});
  if (row.nav) mounts.push_back(json{{"kind", "nav"}, {"label", row.title}});
  m["mounts"] = std::move(mounts);
  json agent{{"guide", std::string(row.title) + ": " + row.description}};
  if (row.live) agent["live"] = true;
  m["agent"] = std::move(agent);
  return m.dump(2);
}

// A bare core module whose one custom section names the vesk, so each
// placeholder differs from the others.
std::vector<uint8_t> placeholder_module(std::string_view slug) {
  const std::string name = "tolvane.placeholder";
  std::vector<uint8_t> section;
  // A custom section starts with the length of its name, then the name; the rest, here the slug,
  // is free content.
  section.push_back(static_cast<uint8_t>(name.size()));
  section.insert(section.end(), name.begin(), name.end());
  section.insert(section.end(), slug.begin(), slug.end());
  std::vector<uint8_t> out{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x00};
  // WebAssembly stores this size as LEB128, where a single byte works only below 128. The length
  // byte and the 19-character name take 20, so a slug may have up to 107 characters; "whiteboard"
  // gives a size of 30.
  out.push_back(static_cast<uint8_t>(section.size()));
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

// Owns the texts and bytes behind the entries in vesks. The three vectors run parallel to rows():
// index i means the same vesk in each.
struct Table {
  std::vector<std::string> manifests;
  std::vector<std::vector<uint8_t>> modules;
  std::vector<BuiltinVesk> vesks;
};

const Table& table() {
  static const Table* built = [] {
    auto* t = new Table;
    for (const auto& row : rows()) {
      // An embedded module decides for its manifest too, so the two come from the same build. Both
      // paths push exactly one manifest and one module, which keeps the indexes aligned.
      const auto module = embedded_vesk_module(row.slug);
      if (!module.empty()) {
        t->manifests.emplace_back(embedded_vesk_manifest(row.slug));
        t->modules.emplace_back(module.begin(), module.end());
        continue;
      }
      t->manifests.push_back(manifest_text(row));
      t->modules.push_back(placeholder_module(row.slug));
    }
    // Done in a second pass, once both vectors have stopped growing: growth moves their elements,
    // which would invalidate a view that an entry holds into them.
    for (size_t i = 0; i < rows().size(); ++i) t->vesks.push_back({rows()[i].slug, t->manifests[i], t->modules[i]});
    return t;
  }();
  return *built;
}

// Looks at the text after the last dot, ignoring case: "a.b.WASM" matches, while "wasm" and the
// dot file ".wasm" do not.
bool has_wasm_extension(const fs::path& name) {
  const std::string text = name.filename().string();
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || text == "..") return false;
  std::string ext = text.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "wasm";
}

}  // namespace

// The table is never destroyed, so the span stays valid for the whole process.
std::span<const BuiltinVesk> builtin_vesks() { return table().vesks; }

// Stops at the first error and returns its text. Vesks handled before that keep their changes;
// nothing is rolled back.
std::expected<uint64_t, std::string> install_builtin_vesks(const fs::path& bundled_folder) {
  std::error_code error;
  // Captures error by reference, so it reports the code set by the call just before it.
  auto failed = [&] { return std::unexpected(error.message()); };
  fs::create_directories(bundled_folder, error);
  if (error) return failed();
  uint64_t count = 0;
  for (const auto& vesk : builtin_vesks()) {
    const fs::path folder = bundled_folder / std::string(vesk.slug);
    fs::create_directories(folder, error);
    if (error) return failed();
    const std::string module_name = std::string(vesk.slug) + ".wasm";
    auto module = file_matches_bytes(folder / module_name, vesk.module);
    if (!module) return std::unexpected(module.error());
    auto manifest = file_matches_bytes(
        folder / "vesk.json", std::span(reinterpret_cast<const uint8_t*>(vesk.manifest.data()), vesk.manifest.size()));
    if (!manifest) return std::unexpected(manifest.error());
    count += *module + *manifest;
    fs::directory_iterator it(folder, error);
    if (error) return failed();
    for (const auto& entry : it) {
      const fs::path name = entry.path().filename();
      // Clears out modules under other names, so the folder keeps one module, named after its
      // slug. Files with other extensions are left alone.
      if (!has_wasm_extension(name) || name == module_name) continue;
      // A separate code, so an entry whose kind can't be read is skipped and does not fail the
      // whole install.
      std::error_code kind_error;
      if (!entry.is_regular_file(kind_error)) continue;
      fs::remove(entry.path(), error);
      if (error) return failed();
    }
  }
  fs::directory_iterator it(bundled_folder, error);
  if (error) return failed();
  // Paths are collected first and removed after the loop, so the folder is not changed while it is
  // being walked.
  std::vector<fs::path> retired;
  for (const auto& entry : it) {
    std::error_code kind_error;
    if (!entry.is_directory(kind_error)) continue;
    const std::string name = base::utf8_lossy(entry.path().filename().string());
    bool known = false;
    for (const auto& vesk : builtin_vesks()) known |= vesk.slug == name;
    // A folder here that is not named after a slug in the table is deleted with all its contents,
    // so nothing else may keep folders in this place. Plain files were skipped above and stay.
    if (!known) retired.push_back(entry.path());
  }
  for (const auto& path : retired) {
    bundled_log.info("vesks :: {} isn't included any more; removing its folder", path.filename().string());
    // A link to a folder is removed as a link; what it points at stays.
    fs::remove_all(path, error);
    if (error) return failed();
  }
  return count;
}

std::vector<std::pair<std::string, vesk::Manifest>> builtin_catalog_entries() {
  std::vector<std::pair<std::string, vesk::Manifest>> out;
  for (const auto& vesk : builtin_vesks()) {
    auto manifest = vesk::read_manifest(vesk.manifest);
    // A manifest that can't be read or has validation problems is left out without a message, so
    // the result can be shorter than builtin_vesks(). Match entries by slug, not by position.
    if (!manifest || !vesk::validate_manifest(*manifest).empty()) continue;
    out.emplace_back(std::string(vesk.slug), std::move(*manifest));
  }
  return out;
}

}  // namespace tolvane
