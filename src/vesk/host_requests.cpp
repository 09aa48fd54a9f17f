// The per-frame pass over the vesk tiles' outboxes.
#include "vesk/host_requests.hpp"

#include <algorithm>

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include "base/log.hpp"

namespace tolvane {
namespace {

const log::Target app_log{"tolvane::app::vesks"};
const log::Target view_log{"tolvane::vesk::view"};

using namespace std::chrono_literals;

struct Found {
  HostTab tab;
  bool open = false;
};

// Looks through the open tabs first, then the closed ones, so a vesk whose tile has been closed
// can still be found and answered.
std::optional<Found> find_tab(VeskHostApp& app, uint64_t id) {
  for (auto& tab : app.open_tabs())
    if (tab.id == id) return Found{tab, true};
  for (auto& tab : app.closed_tabs())
    if (tab.id == id) return Found{tab, false};
  return std::nullopt;
}

// Leaves closed tabs out on purpose: the callers type into, name or focus a tile, which has to be
// open.
std::optional<HostTab> open_tab(VeskHostApp& app, uint64_t id) {
  for (auto& tab : app.open_tabs())
    if (tab.id == id) return tab;
  return std::nullopt;
}

// The shell the person was last in, else the first open one.
std::optional<HostTab> target_shell(VeskHostApp& app, const VeskHostState& state) {
  // The remembered tile may have closed since, so it counts only if it is still open and a shell.
  if (state.last_shell_tile)
    if (auto tab = open_tab(app, *state.last_shell_tile); tab && tab->is_shell) return tab;
  for (auto& tab : app.open_tabs())
    if (tab.is_shell) return tab;
  return std::nullopt;
}

std::optional<std::string> tile_title_by_id(VeskHostApp& app, uint64_t id) {
  if (auto tab = open_tab(app, id)) return tab->title;
  return std::nullopt;
}

// The reply is dropped in silence when the tile is gone or its vesk has no sender. Callers needn't
// check first.
void deliver(VeskHostApp& app, uint64_t tile, HostReply reply) {
  auto found = find_tab(app, tile);
  if (found && found->tab.vesk && found->tab.vesk->sender) found->tab.vesk->sender(std::move(reply));
}

// The count is that of the whole text, not of the line shown: "one\ntwo" reads "one (7
// characters)". Without a line end, substr takes everything.
std::string first_line_and_length(const std::string& text) {
  const size_t end = text.find('\n');
  std::string first = safe_label_text(text.substr(0, end), 120);
  return first + " (" + std::to_string(base::utf8_length(text)) + " characters)";
}

// Builds the proposal of an action, or the refusal.
std::expected<Proposal, std::string> build_proposal(VeskHostApp& app, const VeskHostState& state, VerbRequest action,
                                                    uint32_t call_id) {
  // The call's id travels with the proposal, so that the answer after approval reaches the request
  // that asked.
  Proposal p;
  p.call_id = call_id;
  if (auto* type = std::get_if<verb_request::ShellType>(&action)) {
    auto shell = target_shell(app, state);
    if (!shell) return std::unexpected("there's no shell open to type into");
    if (!app.shell_at_prompt(shell->id))
      return std::unexpected("that shell is running something; it can only be typed into at its prompt");
    // The shell is fixed now. If the person moves to another shell before approving, the text
    // still goes to the one that was named.
    p.target = shell->id;
    const auto title = tile_title_by_id(app, shell->id);
    const std::string shell_name = title ? safe_label_text(*title, 120) : std::string();
    p.label = "type into " + (shell_name.empty() ? std::string("a shell") : shell_name);
    p.detail = "It isn't run: you press Enter yourself, in that shell.";
    // Exactly what reaches the prompt: runs of spaces stay as they are typed.
    p.shown = exact_label_text(type->text, 1000);
  } else if (auto* clip = std::get_if<verb_request::ClipboardWrite>(&action)) {
    p.label = "put this on your clipboard";
    p.shown = first_line_and_length(clip->text);
  } else if (auto* focus = std::get_if<verb_request::TileFocus>(&action)) {
    auto title = tile_title_by_id(app, focus->id);
    if (!title) return std::unexpected("there's no open tile with that id");
    p.target = focus->id;
    p.label = "move the keyboard to " + safe_label_text(*title, 120);
  } else {
    // The last kind is taken without a test; std::get throws for any other, so a new kind of
    // action needs a branch of its own above.
    auto& open = std::get<verb_request::ShellOpen>(action);
    // The folder is the one asked for, else that of the shell target_shell finds, else none, which
    // is shown as the home folder.
    std::optional<std::string> folder = open.cwd;
    if (!folder)
      if (auto shell = target_shell(app, state); shell && shell->has_terminal && shell->cwd) folder = shell->cwd;
    std::string shown_folder = "your home folder";
    if (folder) {
      std::string text = *folder;
      // The "/" in the test keeps neighbours apart: with home "/home/u", "/home/u/src" becomes
      // "~/src" but "/home/u2" stays whole. Only the shown text is shortened; open.cwd keeps the
      // full path.
      if (auto home = app.home(); home && !home->empty()) {
        if (text == *home) text = "~";
        else if (text.starts_with(*home + "/")) text = "~" + text.substr(home->size());
      }
      // A long folder's end is what names it, so the tail is kept.
      shown_folder = exact_label_text(text, 160, LabelEnd::Tail);
    }
    // The folder the shell opens in is the one shown, also when it came
    // from the last shell.
    open.cwd = folder;
    p.label = "open a new shell in " + shown_folder;
    if (open.command) {
      p.detail = "It's typed at the new shell's prompt and waits there: nothing runs until you press Enter.";
      p.shown = exact_label_text(*open.command, 1000);
    }
  }
  // Moved last, because the branches above read through pointers into action and the folder is
  // still being set in it.
  p.action = std::move(action);
  return p;
}

// Carries out an approved action; the answer.
HostReply perform(VeskHostApp& app, const Proposal& p) {
  // Time has passed since build_proposal looked: shells close, start programs, and folders vanish.
  // So the conditions are tested again here, and a failed one becomes an error answer rather than
  // an action.
  const uint32_t id = p.call_id;
  if (auto* type = std::get_if<verb_request::ShellType>(&p.action)) {
    // Checked again: nothing reaches a shell that could press Enter.
    auto text = check_shell_text(type->text);
    if (!text || type->text.empty()) return error_answer(id, text ? "there's nothing to type" : text.error());
    auto shell = p.target ? open_tab(app, *p.target) : std::nullopt;
    if (!shell || !shell->is_shell) return error_answer(id, "that shell has closed");
    if (!app.shell_at_prompt(shell->id)) return error_answer(id, "that shell is running something now");
    // What is written is the text check_shell_text returned, not the one in the request.
    app.pty_write(shell->id, *text);
    app.deck_find_tab(shell->id);
    return ok_answer(id, {{"tile", shell->id}});
  }
  if (auto* clip = std::get_if<verb_request::ClipboardWrite>(&p.action)) {
    auto text = check_clipboard_text(clip->text);
    if (!text) return error_answer(id, text.error());
    app.set_clipboard(*text);
    return ok_answer(id, nlohmann::json::object());
  }
  if (std::holds_alternative<verb_request::TileFocus>(p.action)) {
    // Here deck_find_tab's result decides the answer: false means the tile is no longer there.
    if (!p.target || !app.deck_find_tab(*p.target)) return error_answer(id, "that tile has closed");
    return ok_answer(id, {{"tile", *p.target}});
  }
  const auto& open = std::get<verb_request::ShellOpen>(p.action);
  // A command that fails the check stops everything, before a tab is opened.
  if (open.command) {
    auto command = check_shell_text(*open.command);
    if (!command) return error_answer(id, command.error());
  }
  std::optional<std::filesystem::path> folder;
  // With an error code, is_directory reports a missing or unreadable folder as false instead of
  // throwing. Without a cwd, open_shell_tab gets no folder.
  if (open.cwd) {
    std::error_code error;
    if (!std::filesystem::is_directory(*open.cwd, error)) return error_answer(id, "there's no such folder");
    folder = *open.cwd;
  }
  const uint64_t tab = app.open_shell_tab(folder, open.command);
  // The id is looked up among the open tabs to learn whether the shell started; the session is
  // saved only if it did.
  if (!open_tab(app, tab)) return error_answer(id, "the shell didn't start");
  app.save_session();
  return ok_answer(id, {{"tile", tab}});
}

}  // namespace

HostReply error_answer(uint32_t call_id, std::string_view message) {
  return {false, call_id, host_error_json(message)};
}

// The members of value are laid beside "ok": {"tile": 7} becomes {"ok":true,"tile":7}. A value
// that isn't an object adds nothing, and a member called "ok" would replace the one set here.
HostReply ok_answer(uint32_t call_id, const nlohmann::json& value) {
  nlohmann::json answer{{"ok", true}};
  if (value.is_object())
    for (const auto& [key, member] : value.items()) answer[key] = member;
  return {true, call_id, answer.dump()};
}

// Runs once a frame: notes the last shell, empties the outboxes, handles each request, then brings
// the watched folders up to date. A write takes two rounds: a HostCall only leaves a proposal in
// view.pending, and a later Approved request makes perform carry it out.
void vesk_host_request(VeskHostApp& app, VeskHostState& state) {
  {
    // Updated only while a shell has the focus, so moving to a vesk tile keeps the shell the
    // person came from.
    auto tabs = app.open_tabs();
    if (auto focused = app.focused_index(); focused && *focused < tabs.size() && tabs[*focused].is_shell)
      state.last_shell_tile = tabs[*focused].id;
  }

  // All requests are taken out before any is handled, since handling can open tabs and start
  // instances while the lists are being walked. Each keeps its tile's id, not the tab, and the tab
  // is looked up anew.
  std::vector<std::pair<uint64_t, TileRequest>> requests;
  for (auto list : {app.open_tabs(), app.closed_tabs()})
    for (auto& tab : list)
      if (tab.vesk) {
        for (auto& r : tab.vesk->outbox) requests.emplace_back(tab.id, std::move(r));
        tab.vesk->outbox.clear();
      }
  // Lives for one pass: a read verb is run once however many vesks ask for it, and they all get
  // the same text.
  std::map<HostVerb, std::string> read_cache;

  for (auto& [tile, request] : requests) {
    if (auto* call = std::get_if<tile_request::HostCall>(&request)) {
      auto found = find_tab(app, tile);
      // A request from a vesk that no longer runs is dropped without an answer.
      if (!found || !found->tab.vesk || found->tab.vesk->run_state != VeskRunState::Running) continue;
      VeskTileView& view = *found->tab.vesk;
      const std::string name(base::trim_white_space(call->name));
      auto answer = [&](HostReply reply) {
        app_log.debug("vesks :: tab {} asked {}: {}", tile, call->name, reply.ok ? "answered" : "refused");
        deliver(app, tile, std::move(reply));
      };
      // Both are needed: the HostCall capability and this very name among the granted calls. It
      // comes first, so a name that wasn't granted gets this refusal whether or not tolvane has
      // it.
      if (!view.allowed.capabilities.contains(vesk::VeskCapability::HostCall) || !view.allowed.host_calls.contains(name)) {
        answer(error_answer(call->call_id, "this vesk didn't ask to use that, so tolvane won't answer it"));
        continue;
      }
      // Only the first colon splits the name: the part before it must be "tolvane", the rest is
      // the verb.
      const size_t colon = name.find(':');
      if (colon == std::string::npos) {
        answer(error_answer(call->call_id, "that isn't a request tolvane knows"));
        continue;
      }
      if (name.substr(0, colon) != "tolvane") {
        answer(error_answer(call->call_id, "asking " + name.substr(0, colon) + " isn't available in tolvane yet"));
        continue;
      }
      auto verb = host_verb_from_name(std::string_view(name).substr(colon + 1));
      if (!verb) {
        answer(error_answer(call->call_id, "tolvane doesn't have " + name));
        continue;
      }
      // Verbs that don't ask are reads and are answered at once. The others go on to a proposal
      // the person has to approve.
      if (!host_verb_row(*verb).asks) {
        auto cached = read_cache.find(*verb);
        if (cached == read_cache.end()) cached = read_cache.emplace(*verb, app.host_verb_read(*verb).dump()).first;
        answer(HostReply{true, call->call_id, cached->second});
        continue;
      }
      auto action = parse_verb_details(*verb, call->details, app.home());
      if (!action) {
        answer(error_answer(call->call_id, action.error()));
        continue;
      }
      auto proposal = build_proposal(app, state, std::move(*action), call->call_id);
      if (!proposal) {
        answer(error_answer(call->call_id, proposal.error()));
        continue;
      }
      app_log.debug("vesks :: tab {} asked {}: put to the person", tile, call->name);
      // One reading of the clock serves the waits below and the times stored, so they can't
      // disagree.
      const auto now = app.now();
      std::optional<std::string> refusal;
      if (!view.sender || !view.shown_last_frame || app.vesks_paused() || !view.instance_running)
        refusal = "this vesk isn't on screen, so it can't ask for that now";
      else if (view.pending)
        refusal = "this vesk is already waiting on an answer; ask again after it";
      else if (view.last_no && std::chrono::duration_cast<std::chrono::seconds>(now - *view.last_no) < 5s)
        refusal = "the person just said no; ask again in a moment";
      else {
        // Asks are stored oldest first, so it is enough to drop from the front until one is under
        // 60 s old. The cast cuts to whole seconds: 59.9 s counts as 59 and stays.
        while (!view.asks.empty() && std::chrono::duration_cast<std::chrono::seconds>(now - view.asks.front()) >= 60s)
          view.asks.pop_front();
        // Tested before this ask is added: with five in the window a sixth still passes, and the
        // seventh is refused.
        if (view.asks.size() > 5) refusal = "this vesk is asking to do things too often; ask again in a minute";
      }
      if (refusal) {
        view_log.debug("vesks :: {} asked to write; refused: {}", view.slug, *refusal);
        deliver(app, tile, error_answer(call->call_id, *refusal));
        continue;
      }
      // Only asks that get as far as the person are counted; refused ones don't lengthen the wait.
      view.asks.push_back(now);
      view.pending = std::move(*proposal);
      view.pending_since = now;
      if (view.repaint) {
        view.repaint(0ms);
        view.repaint(600ms);
      }
    } else if (auto* approved = std::get_if<tile_request::Approved>(&request)) {
      HostReply reply = perform(app, approved->proposal);
      app_log.info("vesks :: tab {}'s write {}", tile, reply.ok ? "done" : "failed");
      deliver(app, tile, std::move(reply));
    } else if (auto* grant = std::get_if<tile_request::Grant>(&request)) {
      // Recorded before the loop, because review_vesk_grant reads these records. One yes can so
      // start every open tile whose waiting build it covers.
      record_grant(state.grants, std::move(grant->record));
      for (auto& tab : app.open_tabs()) {
        if (!tab.vesk || tab.vesk->run_state != VeskRunState::WaitingForGrant || !tab.vesk->waiting_build) continue;
        const auto& build = *tab.vesk->waiting_build;
        // The review has its own origin type, so the build's origin is carried over: a folder by
        // its path, a pulled one by its text.
        VeskOrigin origin{VeskOrigin::Folder{}};
        if (auto* folder = std::get_if<vesk::BundleOrigin::Folder>(&build.origin.value))
          origin.value = VeskOrigin::Folder{folder->path};
        else
          origin.value = VeskOrigin::Host{std::get<vesk::BundleOrigin::Pulled>(build.origin.value).text};
        auto decision =
            review_vesk_grant(state.grants.records, origin, build.manifest, state.vesks_folder, app.home());
        // Any other decision leaves the tile waiting.
        if (auto* covered = std::get_if<ReviewDecision::Covered>(&decision.value))
          app.attach_instance(*tab.vesk, covered->servable);
      }
    } else if (auto* again = std::get_if<tile_request::ReadAgain>(&request)) {
      app.read_again(again->source);
    }
  }

  std::vector<LocalVeskSource> watched;
  for (auto list : {app.open_tabs(), app.closed_tabs()})
    for (auto& tab : list)
      if (tab.vesk && tab.vesk->source) watched.push_back(*tab.vesk->source);
  // Sorted because std::unique removes only neighbours that are equal, and so that the order of
  // the tabs doesn't make an unchanged set look new.
  std::sort(watched.begin(), watched.end(), [](const LocalVeskSource& a, const LocalVeskSource& b) {
    const auto fa = a.folder.lexically_normal(), fb = b.folder.lexically_normal();
    if (fa != fb) return fa < fb;
    // A source without a module sorts before one with it in the same folder. Two without are
    // equal, and neither is dereferenced.
    if (!a.module || !b.module) return !a.module && b.module;
    return a.module->lexically_normal() < b.module->lexically_normal();
  });
  watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
  // The watch is set up again only when the list has changed, not each frame.
  if (watched != state.watched_vesk_folders) {
    state.watched_vesk_folders = watched;
    app.watch_folders(watched);
  }
}

}  // namespace tolvane
