// Moving the memories and reflections of the files the companion kept
// before its knowledge store into the store.
#include "daemon/knowledge.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "daemon/chat_log.hpp"
#include "records/wire.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <thread>

namespace tolvane::daemon {
namespace {

// Carries two compressed line files into the knowledge store, memories first and then reflections.
// Each file goes through the same path: read_legacy unpacks it into lines, parse_lines turns them
// into records with one of the two readers, and knowledge_migrate uploads the records the store
// doesn't list yet. A file is renamed only when it was read whole and no upload failed; otherwise
// it stays and the next start goes through it again. The store's index is taken once and serves
// both files.
const log::Target logger{"tolvane::daemon::knowledge"};

using Fields = std::vector<std::pair<const char*, bool>>;  // key, required

// The values in the record's key order: from an object (each key once) or
// an array; a missing required value is an error, a missing optional one null.
std::expected<std::vector<const nlohmann::json*>, std::string> fields_of(const nlohmann::json& value, const Fields& fields) {
  std::vector<const nlohmann::json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size() && i < value.size(); ++i) out[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (auto it = value.find(fields[i].first); it != value.end()) out[i] = &*it;
  } else {
    return std::unexpected(std::string("expected a record"));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].second && !out[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].first));
  return out;
}

// Dereferences without a test, so it is only for required fields or list items. The result is the
// text form of the parsed id, not the input itself.
std::expected<std::string, std::string> uuid_at(const nlohmann::json* value) {
  if (!value->is_string()) return std::unexpected(std::string("the id is not text"));
  auto id = records::Uuid::parse(value->get_ref<const std::string&>());
  if (!id) return std::unexpected(id.error());
  return id->text();
}

std::expected<std::chrono::sys_time<std::chrono::nanoseconds>, std::string> time_at(const nlohmann::json* value) {
  if (!value->is_string()) return std::unexpected(std::string("the time is not text"));
  auto at = parse_rfc3339(value->get_ref<const std::string&>());
  if (!at) return std::unexpected(std::string("the time is not RFC 3339"));
  return *at;
}

// A missing or null list is an empty one. One item of the wrong type refuses the whole list, and
// with it the record.
std::expected<std::vector<std::string>, std::string> texts_at(const nlohmann::json* value, bool uuids) {
  std::vector<std::string> out;
  if (!value || value->is_null()) return out;
  if (!value->is_array()) return std::unexpected(std::string("expected a list"));
  for (const auto& item : *value) {
    if (uuids) {
      auto id = uuid_at(&item);
      if (!id) return std::unexpected(id.error());
      out.push_back(*id);
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return std::unexpected(std::string("expected text in the list"));
    }
  }
  return out;
}

std::expected<nlohmann::json, std::string> line_value(std::string_view line) {
  // A key given twice is an error here, because it would leave open which of the two values
  // counts.
  auto value = json::read(line, {.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

// The file's lines, and whether it was read to its end without an error.
struct LegacyText {
  std::vector<std::string> lines;
  bool clean = true;
};

// Gives nothing only when the file isn't there or its status can't be read. A file that is there
// but can't be opened or unpacked gives a result with clean false, which keeps knowledge_migrate
// from retiring it.
std::optional<LegacyText> read_legacy(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  LegacyText out;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!file || !stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) {
    out.clean = false;
    return out;
  }
  std::string text;
  std::array<char, 8192> in_buffer{};
  std::array<char, 8192> out_buffer{};
  std::size_t last = 0;  // 0 once a frame ended
  for (;;) {
    const std::size_t got = std::fread(in_buffer.data(), 1, in_buffer.size(), file.get());
    if (got == 0) {
      // An empty file comes here with last still 0, so it is clean with no lines.
      if (std::ferror(file.get()) || last != 0) out.clean = false;  // a read error, or a frame cut short
      break;
    }
    ZSTD_inBuffer input{in_buffer.data(), got, 0};
    // One block of input can unpack to far more than the output buffer holds, so the call repeats
    // until the block is used up. It returns 0 when a frame is complete and a positive number
    // while more is expected; a further frame after that simply continues the text.
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out_buffer.data(), out_buffer.size(), 0};
      last = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(last)) {
        out.clean = false;
        break;
      }
      text.append(out_buffer.data(), output.pos);
    }
    // What was unpacked before the error is kept and split into lines below, so the records ahead
    // of the damage can still be uploaded.
    if (!out.clean) break;
  }
  // Lines up to the first one that is not UTF-8; a cut there is not clean.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!::base::is_valid_utf8(line)) {
      out.clean = false;
      break;
    }
    line = ::base::trim_white_space(line);
    if (!line.empty()) out.lines.emplace_back(line);
  }
  return out;
}

// A malformed line is logged and left out, but it isn't counted as a failure: it doesn't hold back
// the retiring of the file, whose renamed copy still contains it.
template <typename Record>
std::vector<Record> parse_lines(const std::vector<std::string>& lines,
                                std::expected<Record, std::string> (*read)(std::string_view)) {
  std::vector<Record> records;
  for (const std::string& line : lines) {
    auto record = read(line);
    if (!record) logger.warn("daemon knowledge :: skipping malformed legacy line: {}", record.error());
    else records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

// Reads a line in two stages: fields_of settles which values are there, then each is checked for
// its type. The first mismatch refuses the whole line, so no half-filled record gets out. Optional
// values that are missing or null leave the record's defaults.
std::expected<MemoryRecord, std::string> legacy_memory_read(std::string_view line) {
  auto value = line_value(line);
  if (!value) return std::unexpected(value.error());
  auto f = fields_of(*value, {{"id", true}, {"at", true}, {"kind", true}, {"tags", false}, {"body", true},
                              {"trigger", false}, {"salience", false}, {"salience_reason", false}});
  if (!f) return std::unexpected(f.error());
  // These pointers lead into value, which therefore stays alive to the end of the function.
  const auto& v = *f;
  MemoryRecord record;
  auto id = uuid_at(v[0]);
  auto at = time_at(v[1]);
  if (!id) return std::unexpected(id.error());
  if (!at) return std::unexpected(at.error());
  record.id = *id;
  record.at = *at;
  // The position becomes the MemoryKind through the cast below, so this order must be the enum's:
  // "incident" is at index 2 and gives the kind with value 2. Unlike parse_memory_kind, the match
  // is exact and an unknown kind is an error.
  const std::array<std::string_view, 5> kinds{"project", "preference", "incident", "person", "note"};
  const auto kind = v[2]->is_string() ? std::find(kinds.begin(), kinds.end(), v[2]->get_ref<const std::string&>()) : kinds.end();
  if (kind == kinds.end())
    return std::unexpected(std::string("unknown variant, expected one of `project`, `preference`, `incident`, `person`, `note`"));
  record.kind = static_cast<MemoryKind>(kind - kinds.begin());
  auto tags = texts_at(v[3], false);
  if (!tags) return std::unexpected(tags.error());
  record.tags = std::move(*tags);
  if (!v[4]->is_string()) return std::unexpected(std::string("the body is not text"));
  record.body = v[4]->get<std::string>();
  // Two tests, because a missing field is a null pointer while a field written as null is a
  // pointer to a JSON null.
  if (v[5] && !v[5]->is_null()) {
    if (!v[5]->is_string()) return std::unexpected(std::string("the trigger is not text"));
    record.trigger = v[5]->get<std::string>();
  }
  if (v[6] && !v[6]->is_null()) {
    if (!v[6]->is_number()) return std::unexpected(std::string("the salience is not a number"));
    record.salience = v[6]->get<float>();
  }
  if (v[7] && !v[7]->is_null()) {
    if (!v[7]->is_string()) return std::unexpected(std::string("the salience reason is not text"));
    record.salience_reason = v[7]->get<std::string>();
  }
  return record;
}

// Follows the same two stages as legacy_memory_read. The ids in memories must all be valid, or the
// line is refused.
std::expected<ReflectionRecord, std::string> legacy_reflection_read(std::string_view line) {
  auto value = line_value(line);
  if (!value) return std::unexpected(value.error());
  auto f = fields_of(*value, {{"id", true}, {"at", true}, {"summary", true}, {"delta_applied", true}, {"memories", false}});
  if (!f) return std::unexpected(f.error());
  const auto& v = *f;
  ReflectionRecord record;
  auto id = uuid_at(v[0]);
  auto at = time_at(v[1]);
  if (!id) return std::unexpected(id.error());
  if (!at) return std::unexpected(at.error());
  record.id = *id;
  record.at = *at;
  if (!v[2]->is_string()) return std::unexpected(std::string("the summary is not text"));
  record.summary = v[2]->get<std::string>();
  // The delta must be an object, but only its reason is kept, and a reason that is missing or not
  // text is no error.
  if (!v[3]->is_object()) return std::unexpected(std::string("the delta is not a record"));
  if (auto reason = v[3]->find("reason"); reason != v[3]->end() && reason->is_string())
    record.delta_reason = reason->get<std::string>();
  auto memories = texts_at(v[4], true);
  if (!memories) return std::unexpected(memories.error());
  record.memories = std::move(*memories);
  return record;
}


// Renames the file in its own folder by adding ".migrated-" and the local time to its full name,
// so the content stays at hand and the next start no longer finds it. A failed rename is only
// logged; the file is then read again at the next start.
void retire_legacy_file(const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::filesystem::path retired = path;
  retired += fmt::format(".migrated-{:%Y%m%d-%H%M%S}", local);
  std::error_code error;
  std::filesystem::rename(path, retired, error);
  if (error) logger.warn("daemon knowledge :: couldn't retire {}: {}", path.string(), error.message());
}

void knowledge_migrate(KnowledgeShared& shared, std::chrono::milliseconds pause) {
  if (!knowledge_handle(shared)) return;
  // Taken before the uploads and not refreshed, so it shows what earlier runs left in the store.
  const DocumentIndex index = knowledge_document_index(shared);

  const std::filesystem::path memory_file = shared.folder / "memory.jsonl.zst";
  if (auto text = read_legacy(memory_file)) {
    const std::vector<MemoryRecord> memories = parse_lines(text->lines, &legacy_memory_read);
    std::size_t done = 0, failed = 0;
    for (const MemoryRecord& memory : memories) {
      const std::string name = memory_document_name(memory);
      // Counts as done: with 7 of 10 memories already stored and 3 uploaded now, done is 10 and
      // the file can go. Skipped ones don't wait for the pause.
      if (index.stored.contains(name)) {
        ++done;
        continue;
      }
      // The failed copy can go before the upload here, unlike in knowledge_reingest, because the
      // local file still holds the full text.
      knowledge_drop_failed(shared, index, name);
      if (auto saved = knowledge_save_memory(shared, memory)) {
        ++done;
      } else {
        ++failed;
        logger.warn("daemon knowledge :: migrate memory {}: {}", memory.id, saved.error());
      }
      std::this_thread::sleep_for(pause);
    }
    // A file cut short may hold more than was read: it stays for the next
    // start, where what was stored now is skipped by name.
    if (failed == 0 && text->clean) {
      retire_legacy_file(memory_file);
      logger.info("daemon knowledge :: migrated {}/{} memories to brammock; local file retired", done, memories.size());
    } else {
      logger.warn("daemon knowledge :: migration incomplete ({}/{} up, {} failed) — local file kept for next boot", done,
                  memories.size(), failed);
    }
  }

  const std::filesystem::path reflection_file = shared.folder / "reflections.jsonl.zst";
  auto text = read_legacy(reflection_file);
  // Only this second file may end the function early; a missing memory file skips just its own
  // block above.
  if (!text) return;
  const std::vector<ReflectionRecord> reflections = parse_lines(text->lines, &legacy_reflection_read);
  std::size_t failed = 0;
  for (const ReflectionRecord& reflection : reflections) {
    // Has to be the name the reflection is stored under, or the lookup misses it and it is
    // uploaded again at each start that still finds the file.
    const std::string name = "reflection-" + reflection.id;
    if (index.stored.contains(name)) continue;
    knowledge_drop_failed(shared, index, name);
    if (auto saved = knowledge_save_reflection(shared, reflection); !saved) {
      ++failed;
      logger.warn("daemon knowledge :: migrate reflection: {}", saved.error());
    }
    std::this_thread::sleep_for(pause);
  }
  // The same condition as for the memories: one failed upload or an unclean read leaves the file
  // for the next start.
  if (failed == 0 && text->clean) {
    retire_legacy_file(reflection_file);
    logger.info("daemon knowledge :: migrated {} reflections; local file retired", reflections.size());
  }
}

}  // namespace tolvane::daemon
