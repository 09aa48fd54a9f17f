// The one record in which the companion asks for an action: a tool call,
// one of 22 kinds, as the brain writes it in a reply (a JSON object whose
// `kind` names the kind beside that kind's fields), as buttons and effects
// carry it, and as a scheduled entry keeps it in schedule.jsonl.
#pragma once

#include "daemon/persona.hpp"
#include "records/json_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::daemon {

struct ToolCall;

// A tool call held by another (the call a schedule entry runs when due),
// copied whole with its holder.
class NestedToolCall {
public:
  explicit NestedToolCall(ToolCall call);
  NestedToolCall(const NestedToolCall& other);
  NestedToolCall(NestedToolCall&&) noexcept = default;
  NestedToolCall& operator=(const NestedToolCall& other);
  NestedToolCall& operator=(NestedToolCall&&) noexcept = default;
  ~NestedToolCall();

  const ToolCall& operator*() const { return *call_; }
  const ToolCall* operator->() const { return call_.get(); }
  friend bool operator==(const NestedToolCall& a, const NestedToolCall& b);

private:
  std::unique_ptr<ToolCall> call_;
};

// The kinds in their number order. Optional fields are none when absent or
// null; the comments name the defaults of the others.
struct ReadFile {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> paths;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
struct FileWrite {
  std::string path, contents;
  friend bool operator==(const FileWrite&, const FileWrite&) = default;
};
struct WriteFile {
  std::optional<std::string> path, contents;
  std::optional<std::vector<FileWrite>> files;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};
struct DeleteFile {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> paths;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};
struct AppendDaemonMd {
  std::string line;
  friend bool operator==(const AppendDaemonMd&, const AppendDaemonMd&) = default;
};
struct SaveMemory {
  std::string memory_kind, body;
  std::vector<std::string> tags;  // empty when absent
  friend bool operator==(const SaveMemory&, const SaveMemory&) = default;
};
struct SearchMemory {
  std::string query;
  std::uint64_t k = 5;
  friend bool operator==(const SearchMemory&, const SearchMemory&) = default;
};
struct AdjustTraits {
  PersonalityDelta delta;
  friend bool operator==(const AdjustTraits&, const AdjustTraits&) = default;
};
struct UpdateUserModel {
  UserModelDelta delta;
  friend bool operator==(const UpdateUserModel&, const UpdateUserModel&) = default;
};
struct Reflect {
  friend bool operator==(const Reflect&, const Reflect&) = default;
};
struct BrowseWeb {
  std::string url;
  std::optional<std::string> purpose;
  friend bool operator==(const BrowseWeb&, const BrowseWeb&) = default;
};
struct Shell {
  std::string command;
  std::optional<std::string> purpose;
  friend bool operator==(const Shell&, const Shell&) = default;
};
struct RunInTab {
  std::string command;
  std::optional<std::string> purpose;
  friend bool operator==(const RunInTab&, const RunInTab&) = default;
};
struct Terminal {
  std::string command;
  std::optional<std::string> stdin_text;  // the field `stdin`
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<bool> strip_ansi;
  std::optional<std::string> shell;
  std::optional<std::string> purpose;
  friend bool operator==(const Terminal&, const Terminal&) = default;
};
struct SetActivity {
  std::string activity;
  std::optional<std::string> flavor;
  friend bool operator==(const SetActivity&, const SetActivity&) = default;
};
struct Now {
  friend bool operator==(const Now&, const Now&) = default;
};
struct ScheduleAt {
  std::string at, mode;
  std::optional<std::string> body;
  std::optional<NestedToolCall> tool;
  std::optional<std::string> note;
  friend bool operator==(const ScheduleAt&, const ScheduleAt&) = default;
};
struct TestDestructive {
  std::string command;
  std::optional<std::string> purpose;
  friend bool operator==(const TestDestructive&, const TestDestructive&) = default;
};
struct ScheduleEvery {
  std::uint64_t interval_secs = 0;
  std::string mode;
  std::optional<std::string> body;
  std::optional<NestedToolCall> tool;
  std::optional<std::string> until;
  std::optional<std::uint32_t> max_runs;
  std::optional<std::uint64_t> first_after_secs;
  std::optional<std::string> note;
  friend bool operator==(const ScheduleEvery&, const ScheduleEvery&) = default;
};
struct CancelSchedule {
  std::string id;
  friend bool operator==(const CancelSchedule&, const CancelSchedule&) = default;
};
struct ListSchedule {
  friend bool operator==(const ListSchedule&, const ListSchedule&) = default;
};
struct OpenTab {
  std::optional<std::string> path, title, contents;
  bool focus = false;
  std::optional<std::string> purpose;
  friend bool operator==(const OpenTab&, const OpenTab&) = default;
};
struct Plugin {
  std::string tool;
  records::Json args;  // null when absent; passed on as given
  friend bool operator==(const Plugin&, const Plugin&) = default;
};

using ToolCallVariant =
    std::variant<ReadFile, WriteFile, DeleteFile, AppendDaemonMd, SaveMemory, SearchMemory, AdjustTraits,
                 UpdateUserModel, Reflect, BrowseWeb, Shell, RunInTab, Terminal, SetActivity, Now, ScheduleAt,
                 TestDestructive, ScheduleEvery, CancelSchedule, ListSchedule, OpenTab, Plugin>;

// The alternative's index is the kind's number.
struct ToolCall : ToolCallVariant {
  using ToolCallVariant::ToolCallVariant;
  friend bool operator==(const ToolCall& a, const ToolCall& b) {
    return static_cast<const ToolCallVariant&>(a) == static_cast<const ToolCallVariant&>(b);
  }
};

inline constexpr std::size_t tool_call_kind_count = std::variant_size_v<ToolCallVariant>;

// A call may hold calls inside calls this deep, itself counted: enough for
// a schedule of a schedule many times over, while a reader or writer that
// follows them never runs out of stack.
inline constexpr std::size_t tool_call_nesting_limit = 32;

// The kind's tag word ("read_file" … "plugin").
std::string_view tool_call_kind(const ToolCall& call);

// A call out of a JSON value: an object (the tag `kind` anywhere among its
// members, as a word or as the kind's number) or an array of the tag and
// then the fields in order. Members that are no field of the kind are
// skipped; a field twice, a required one missing or a value of the wrong
// kind is refused with a text naming it, and so is a call nested deeper
// than the limit. Nothing is partly read.
records::Read<ToolCall> read_tool_call(records::Reader& r, const records::Json& value);

// The same with the refusal as its text: for a `tool` member of a larger
// document (the schedule's), and for the items of the brain's reply, which
// come as values already parsed.
std::expected<ToolCall, std::string> tool_call_deserialize(const records::Json& value);
std::expected<ToolCall, std::string> tool_call_from_content(const nlohmann::json& value);

// Compact JSON with no white space: `kind` first, then every field of the
// kind in order, an unset one as null.
records::Json tool_call_json(const ToolCall& call);
std::string tool_call_serialize(const ToolCall& call);

}  // namespace tolvane::daemon
