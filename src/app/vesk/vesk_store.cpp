// The vesk store window and the store thread's answers.
#include "app/vesk/vesk_store.hpp"

#include "app/commands/later_targets.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/finders/modal.hpp"
#include "app/kit/note_rows.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/panels/quit_dialog.hpp"
#include "app/vesk/vesk_host.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"
#include "vesk/bundled.hpp"
#include "vesk/catalog_row.hpp"
#include "vesk/folders.hpp"
#include "vesk/host_verbs.hpp"

#include <base/white_space.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace tolvane::app {
namespace {

// Each frame first takes in the store thread's answers, then, if the store is open, draws it from
// the state they updated. Drawing yields at most one action, which is carried out once the window
// has ended: on the tabs and windows directly, or as a request to the store thread. The results of
// a request come back as later events, which change the installed copies, the listings, the busy
// marks and the errors. The answers are taken even while the window is closed, so an install goes
// on without it.
const log::Target logger{"tolvane::app::vesks"};

// None also covers the clicks a row deals with itself: "keep", and the first "remove", which only
// asks for confirmation.
enum class RowChoice : std::uint8_t { Open = 0, Install = 1, Remove = 2, None = 255 };

// One shape for three sources: an included manifest, a registry entry and an installed copy. This
// lets a single function draw them all.
struct CatalogRowData {
  std::string slug;
  // What installs, their busy marks and errors go by: the registry's
  // repository name (the slug for an included vesk).
  std::string key;
  std::string title, version;
  std::optional<std::string> description;
  std::vector<std::string> capabilities, host_calls;
  // Whether this is set decides between the buttons for a copy on disk and "install". Included
  // vesks leave it empty, as their folder is passed separately.
  std::optional<std::string> installed_folder;
  bool update_available = false;
  bool no_longer_listed = false;
};

// Leaves the key, the installed folder and both flags for the caller to set. A manifest without
// host calls gives an empty list.
CatalogRowData row_from_manifest(const vesk::Manifest& manifest) {
  CatalogRowData row;
  row.slug = manifest.slug;
  row.title = manifest.title;
  row.version = manifest.version;
  row.description = manifest.description;
  row.capabilities = manifest.capabilities;
  if (manifest.host_calls) row.host_calls = *manifest.host_calls;
  return row;
}

RowChoice catalog_row(VeskStore& store, const CatalogRowData& row, VeskScope scope, bool included) {
  ThemeHandle theme = current_theme();
  // The scope is part of the key, so the same repository name in both sections has separate busy
  // marks and errors.
  const auto key = std::make_pair(scope, row.key);
  const bool busy = !included && store.busy.contains(key);
  // Only one folder can be pending, so asking to remove another vesk puts this row back to its
  // usual buttons.
  const bool confirming = !included && row.installed_folder && store.pending_removal &&
                          same_path_components(*store.pending_removal, *row.installed_folder);
  RowChoice choice = RowChoice::None;
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  // Button labels such as "open" repeat from row to row; the scope and the slug together keep
  // their ids apart, also when both sections hold the same slug.
  ImGui::PushID(static_cast<int>(scope));
  ImGui::PushID(row.slug.c_str());
  const float width = ImGui::GetContentRegionAvail().x;
  const float text_width = std::max(width - 230.0f, 200.0f);
  ImGui::BeginGroup();
  // ImGui counts the wrap position from the window's left edge, not from the cursor, so the
  // cursor's place is added to the width.
  const float wrap = ImGui::GetCursorPosX() + text_width;
  std::string title = safe_label_text(row.title, 60);
  if (!row.version.empty()) title += "  " + safe_label_text(row.version, 24);
  if (row.update_available) title += "  update available";
  vesk_text(14.0f, theme->fg_bright, title, wrap);
  if (row.description && !base::trim_white_space(*row.description).empty())
    vesk_text(12.0f, theme->fg_muted, safe_label_text(*row.description, 160), wrap);
  const auto lines = capability_review_lines(row.capabilities, row.host_calls);
  if (lines.supported) vesk_text(11.0f, theme->fg_ghost, *lines.supported, wrap);
  if (lines.not_yet) vesk_text(11.0f, theme->fg_ghost, *lines.not_yet, wrap);
  if (row.no_longer_listed)
    vesk_text(11.0f, theme->fg_ghost, "It isn't in the catalog any more; your copy keeps working.", wrap);
  if (confirming)
    vesk_text(11.0f, theme->fg_muted,
            "Its tiles close. What it saved stays on this computer, for if you install it again.", wrap);
  if (!included)
    if (auto error = store.errors.find(key); error != store.errors.end())
      vesk_text(11.0f, theme->danger, safe_label_text(error->second, 200), wrap);
  ImGui::EndGroup();
  // Kept now because the second group will replace the last item that ImGui reports on.
  const ImVec2 text_end = ImGui::GetItemRectMax();
  // At a width of 640 the text gets 410 and both terms give 426. At 400 the text is held at its
  // minimum of 200, and the first term, 216, keeps the buttons clear of it where the second would
  // give 186.
  ImGui::SameLine(std::max(text_width + 16.0f, width - 214.0f));
  ImGui::BeginGroup();
  // The order matters: busy is tested before confirming and installed, so a vesk being updated
  // shows no buttons that could open, remove or pull it again meanwhile.
  if (included) {
    if (hint_button_clicked("open", "open it in a tile")) choice = RowChoice::Open;
  } else if (busy) {
    vesk_text(12.0f, theme->fg_muted, "installing…");
  } else if (confirming) {
    if (hint_button_clicked("keep", "don't remove it")) store.pending_removal.reset();
    ImGui::SameLine();
    if (hint_button_clicked("remove", "remove it from this computer")) choice = RowChoice::Remove;
  } else if (row.installed_folder) {
    if (row.update_available) {
      // An update is an ordinary install of the same key; there is no separate request for it.
      if (hint_button_clicked("update", "get the newest version")) choice = RowChoice::Install;
      ImGui::SameLine();
    }
    if (hint_button_clicked("open", "open it in a tile")) choice = RowChoice::Open;
    ImGui::SameLine();
    // Only marks the folder. The row offers "keep" and "remove" from the next frame on, and
    // nothing is deleted until the second click.
    if (hint_button_clicked("remove", "remove it from this computer")) store.pending_removal = *row.installed_folder;
  } else {
    if (hint_button_clicked("install", "keep it on this computer")) choice = RowChoice::Install;
  }
  ImGui::EndGroup();
  // Moves below the taller of the two groups, so the next row doesn't overlap a long description.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, std::max(text_end.y, ImGui::GetItemRectMax().y)));
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  ImGui::PopID();
  ImGui::PopID();
  return choice;
}

// The text is the folder for Open and Remove and the row's key for Install. OpenSettings and
// Refresh leave it empty.
struct StoreAction {
  enum class Kind : std::uint8_t { Open, Install, Remove, OpenSettings, Refresh } kind = Kind::Open;
  VeskScope scope = VeskScope::Included;
  std::string text;  // folder or slug
};

// Section 0 is the Morvale's and 1 the public one, the same order as the store's listings; the two
// have to stay in step.
std::string section_noun(size_t section) { return section == 0 ? "your Morvale's vesks" : "the public vesks"; }

std::optional<StoreAction> vesk_store_body(App& app, VeskStore& store, const std::filesystem::path& bundled) {
  ThemeHandle theme = current_theme();
  std::optional<StoreAction> action;
  // Turns a row's choice into the frame's action. An Open without a folder is dropped. Remove ends
  // the confirmation here, so the row doesn't go on asking while the request is under way.
  auto take = [&](RowChoice choice, VeskScope scope, const CatalogRowData& row, std::optional<std::string> folder) {
    if (choice == RowChoice::Open && folder) action = StoreAction{StoreAction::Kind::Open, scope, *folder};
    else if (choice == RowChoice::Install) action = StoreAction{StoreAction::Kind::Install, scope, row.key};
    else if (choice == RowChoice::Remove && row.installed_folder) {
      action = StoreAction{StoreAction::Kind::Remove, scope, *row.installed_folder};
      store.pending_removal.reset();
    }
  };
  section_heading("included with tolvane", std::nullopt);
  // Built on the first drawing and kept, so the manifests aren't gathered again each frame.
  if (!store.included) store.included = builtin_catalog_entries();
  for (const auto& [slug, manifest] : *store.included) {
    CatalogRowData row = row_from_manifest(manifest);
    row.slug = slug;
    row.key = slug;
    // Included vesks open from the bundled folder under their slug.
    take(catalog_row(store, row, VeskScope::Included, true), VeskScope::Included, row, (bundled / slug).string());
  }
  for (size_t section = 0; section < 2; ++section) {
    const VeskScope scope = section == 0 ? VeskScope::Workspace : VeskScope::Public;
    const RegistryListing& listing = store.listings[section];
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
    std::optional<std::string> note;
    if (listing.kind == RegistryListing::Kind::Listed && !base::trim_white_space(listing.label).empty())
      note = "from " + safe_label_text(listing.label, 40);
    section_heading(section == 0 ? "from your Morvale" : "public", note);
    ImGui::PushID(static_cast<int>(section));
    auto note_and_button = [&](const std::string& text, const char* button, StoreAction::Kind kind) {
      if (note_with_button(text, button)) action = StoreAction{kind, scope, {}};
    };
    // Whatever the state, drawing goes on to the installed copies further down, so those can still
    // be opened while the registry is unreachable or the person is signed out.
    switch (listing.kind) {
      case RegistryListing::Kind::Looking: vesk_text(12.0f, theme->fg_muted, "looking…"); break;
      case RegistryListing::Kind::ReadingSignIn: vesk_text(12.0f, theme->fg_muted, "Reading your sign-in…"); break;
      case RegistryListing::Kind::SignedOut:
        note_and_button(fmt::format("Sign in to dravik to see {}.", section_noun(section)), "sign in…",
                         StoreAction::Kind::OpenSettings);
        break;
      case RegistryListing::Kind::NoMorvale:
        note_and_button(fmt::format("Choose a Morvale in settings to see {}.", section_noun(section)), "settings…",
                         StoreAction::Kind::OpenSettings);
        break;
      case RegistryListing::Kind::Unreachable:
        vesk_text(12.0f, theme->fg_muted,
                fmt::format("tolvane can't reach {} yet. They'll show up here once it can.", section_noun(section)));
        break;
      case RegistryListing::Kind::NoCatalog: vesk_text(12.0f, theme->fg_muted, "There are no public vesks here yet."); break;
      case RegistryListing::Kind::Failed:
        note_and_button(listing.message, "try again", StoreAction::Kind::Refresh);
        break;
      case RegistryListing::Kind::Listed: break;
    }
    const std::string scope_word = section == 0 ? "workspace" : "public";
    // The slugs drawn from the listing, so the second loop doesn't draw an installed copy twice.
    std::set<std::string> listed;
    if (listing.kind == RegistryListing::Kind::Listed) {
      // An empty listing isn't called empty when copies from this scope are installed, as they
      // appear right below.
      const bool none_installed = std::none_of(store.installed.begin(), store.installed.end(),
                                               [&](const InstalledVesk& v) { return v.install.scope == scope_word; });
      if (listing.entries.empty() && none_installed)
        vesk_text(12.0f, theme->fg_muted, section == 0 ? "Nothing has been published to your Morvale yet." : "Nothing here yet.");
      for (const CatalogEntry& entry : listing.entries) {
        // An entry may come without a manifest. It still gets a row, with its slug, title and
        // version taken from the entry itself.
        CatalogRowData row = entry.manifest ? row_from_manifest(*entry.manifest) : CatalogRowData{};
        row.slug = listed_slug(entry);
        row.key = entry.repository;
        if (base::trim_white_space(row.title).empty()) {
          // The part after the last slash becomes the title: "team/notes" gives "notes", and a
          // name without a slash is used whole.
          const size_t slash = entry.repository.rfind('/');
          row.title = slash == std::string::npos ? entry.repository : entry.repository.substr(slash + 1);
        }
        if (row.version.empty()) row.version = entry.version;
        listed.insert(row.slug);
        // A copy belongs to this entry only when both scope and slug agree; the same slug
        // installed from the other section doesn't count.
        for (const InstalledVesk& copy : store.installed)
          if (copy.install.scope == scope_word && copy.install.slug == row.slug) {
            row.installed_folder = copy.folder.string();
            row.update_available = install_record_differs(copy.install, entry);
          }
        take(catalog_row(store, row, scope, false), scope, row, row.installed_folder);
      }
    }
    for (const InstalledVesk& copy : store.installed) {
      // With no listing in hand the set is empty, so every copy of this scope is drawn here.
      if (copy.install.scope != scope_word || listed.contains(copy.install.slug)) continue;
      CatalogRowData row = row_from_manifest(copy.manifest);
      row.slug = copy.install.slug;
      row.key = copy.install.repository;
      row.installed_folder = copy.folder.string();
      // Absence means something only once a listing has arrived; while looking or after a failure
      // the row doesn't claim it.
      row.no_longer_listed = listing.kind == RegistryListing::Kind::Listed;
      take(catalog_row(store, row, scope, false), scope, row, row.installed_folder);
    }
    ImGui::PopID();
  }
  (void)app;
  return action;
}

// "close": the store closes and a pending removal is forgotten.
void vesk_store_close_button(VeskStore& store) {
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 64.0f, 0.0f));
  if (hint_button("close", "esc", 13.0f, std::nullopt).clicked) {
    store.open = false;
    store.pending_removal.reset();
  }
}

void vesk_store_footer(VeskStore& store) {
  vesk_text(11.0f, current_theme()->fg_ghost, "Vesks you open from here keep what they save on this computer.");
  vesk_store_close_button(store);
}

std::optional<StoreAction> vesk_store_ui(App& app, VeskStore& store, const ModalSize& size,
                                         const std::filesystem::path& bundled) {
  const ThemeHandle theme = current_theme();
  std::optional<StoreAction> action;
  vesk_text(16.0f, theme->magenta, "// vesk store");
  vesk_text(12.0f, theme->fg_muted, "Small apps that run in a tile. Open one to try it; install one to keep it.");
  ImGui::Separator();
  // As in the picker, EndChild follows whatever BeginChild returns. A height of 600 leaves the
  // body 490.
  if (ImGui::BeginChild("##store-body", ImVec2(0.0f, std::max(size.height - 110.0f, 80.0f)), false))
    action = vesk_store_body(app, store, bundled);
  ImGui::EndChild();
  ImGui::Separator();
  vesk_store_footer(store);
  return action;
}

// Offers the request without waiting, so a frame isn't held up. One that isn't taken is logged at
// debug level and not kept for another try.
void send_request(VeskAppState& state, StoreRequest request) {
  if (!state.sources.store_requests || state.sources.store_requests->try_send(std::move(request)) != base::SendStatus::Sent)
    logger.debug("vesks :: the vesk store didn't take a request");
}

// The catalog loop scans the folders again after anything changed them.
void rescan(VeskAppState& state) {
  // Without the watcher thread there is nobody to ask, and this does nothing.
  if (state.watcher) state.watcher->send(local_command::Rescan{});
}

void take_store_events(VeskAppState& state) {
  if (!state.sources.store_events) return;
  VeskStore& store = state.store;
  // Empties the queue, so several answers that came in since the last frame are all applied before
  // anything is drawn.
  while (auto event = state.sources.store_events->try_receive()) {
    if (auto* builtins = std::get_if<store_event::BuiltinsInstalled>(&*event)) {
      // A failed outcome is logged and skips the rescan; a count of 0 files still rescans but
      // isn't logged.
      if (!builtins->outcome) {
        logger.warn("vesks :: the included vesks aren't on disk: {}", builtins->outcome.error());
        continue;
      }
      if (*builtins->outcome > 0) logger.info("vesks :: put {} file(s) of the included vesks on disk", *builtins->outcome);
      rescan(state);
    } else if (auto* installed = std::get_if<store_event::Installed>(&*event)) {
      // Replaces the whole list. The other events don't touch it, so a finished pull or removal
      // shows as such only when a new list arrives.
      store.installed = std::move(installed->vesks);
    } else if (auto* catalog = std::get_if<store_event::Catalog>(&*event)) {
      store.listings[catalog->is_public ? 1 : 0] = listing_from_report(catalog->report);
    } else if (auto* pulled = std::get_if<store_event::Pulled>(&*event)) {
      // Has to match the pair that was marked busy when the install was asked for, or the row
      // would stay at "installing…".
      const auto key = std::make_pair(pulled->is_public ? VeskScope::Public : VeskScope::Workspace, pulled->repository);
      // Cleared on success and failure alike, so the row gets its buttons back. A failure leaves
      // its message, which lasts until the next try.
      store.busy.erase(key);
      if (pulled->outcome) store.errors.erase(key);
      else store.errors[key] = pulled->outcome.error();
      rescan(state);
    } else if (auto* removed = std::get_if<store_event::Removed>(&*event)) {
      if (removed->error) logger.warn("vesks :: {} wasn't removed: {}", removed->folder, *removed->error);
      else rescan(state);
    }
  }
}

// Runs after the window has ended, since it may close tabs or open other windows. Install, Remove
// and Refresh leave the store open.
void carry_out(App& app, VeskAppState& state, const StoreAction& action) {
  VeskStore& store = state.store;
  switch (action.kind) {
    case StoreAction::Kind::Open:
      store.open = false;
      open_vesk_folder(app, action.text);
      break;
    case StoreAction::Kind::Install:
      // The old error goes and the busy mark is set before the request is sent, so the next
      // drawing shows "installing…" instead of a button to click again.
      store.errors.erase({action.scope, action.text});
      store.busy.insert({action.scope, action.text});
      send_request(state, store_request::Pull{action.text, action.scope == VeskScope::Public});
      break;
    case StoreAction::Kind::Remove: {
      // Its tiles close first, so nothing runs from a folder being deleted.
      for (size_t i = app.tabs.size(); i-- > 0;) {
        // The loop runs from the last tab down, so closing one doesn't shift those still to be
        // looked at. Tabs that aren't vesks give null and are passed over.
        const VeskView* view = vesk_view_of(app.tabs[i]);
        if (view && same_path_components(view->source.folder, action.text)) close_tab(app, i);
      }
      // Nor may a closed one come back into a deleted folder.
      app.closed_tabs.take_ended([&](const Tab& tab) {
        const VeskView* view = vesk_view_of(tab);
        return view && same_path_components(view->source.folder, action.text);
      });
      // Comes after both the open and the closed tabs have been cleared of this vesk, so the
      // session isn't saved with tiles whose folder is going away.
      save_session_soon(app);
      send_request(state, store_request::Remove{action.text});
      break;
    }
    case StoreAction::Kind::OpenSettings:
      store.open = false;
      open_settings(app);
      break;
    case StoreAction::Kind::Refresh: refresh_vesk_catalog(app); break;
  }
}

}  // namespace

// ImGui scales the current font, so the wanted size is divided by the font's own: 12 with a 16
// point font gives 0.75. The scale goes back to 1, not to an earlier value, so a caller with its
// own scale would lose it. The text is given by its two ends and needs no closing zero, and a "%"
// in it is shown as it stands.
void vesk_text(float size, Color color, std::string_view text, float wrap) {
  ImGui::PushFont(mono_font());
  ImGui::SetWindowFontScale(size / std::max(mono_font()->FontSize, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
}

// Rows and the update count both go by this, so they pair a listed entry with the same installed
// copy.
std::string listed_slug(const CatalogEntry& entry) {
  return entry.manifest && !entry.manifest->slug.empty() ? entry.manifest->slug : entry.repository;
}

// Hands the entry's version and manifest text to the outer namespace's function of the same name,
// which does the comparing.
bool install_record_differs(const InstallRecord& record, const CatalogEntry& entry) {
  return tolvane::install_record_differs(record, entry.version, entry.manifest_json);
}

// Counts installed copies, not entries: the inner loop stops at the first entry that differs, so a
// copy matched twice adds 1. A section that isn't Listed adds nothing, so the count can drop to 0
// during a refresh and come back with the answers.
std::size_t updates_waiting(const std::vector<InstalledVesk>& installed, const std::array<RegistryListing, 2>& listings) {
  std::size_t count = 0;
  for (const InstalledVesk& copy : installed) {
    const std::string& scope = copy.install.scope;
    if (scope != "workspace" && scope != "public") continue;
    const RegistryListing& listing = listings[scope == "public" ? 1 : 0];
    if (listing.kind != RegistryListing::Kind::Listed) continue;
    for (const CatalogEntry& entry : listing.entries)
      if (listed_slug(entry) == copy.install.slug && install_record_differs(copy.install, entry)) {
        ++count;
        break;
      }
  }
  return count;
}

// Starts from an empty listing, so no entries or message of an earlier report are carried over. Of
// the sign-in reasons, 0 and 2 have their own states and any other number counts as signed out.
RegistryListing listing_from_report(const CatalogReport& report) {
  RegistryListing listing;
  if (auto* signed_out = std::get_if<CatalogReport::NotSignedIn>(&report.value)) {
    listing.kind = signed_out->reason == 0   ? RegistryListing::Kind::ReadingSignIn
                   : signed_out->reason == 2 ? RegistryListing::Kind::NoMorvale
                                             : RegistryListing::Kind::SignedOut;
  } else if (std::holds_alternative<CatalogReport::Unreachable>(report.value)) {
    listing.kind = RegistryListing::Kind::Unreachable;
  } else if (std::holds_alternative<CatalogReport::NotConfigured>(report.value)) {
    listing.kind = RegistryListing::Kind::NoCatalog;
  } else if (auto* failed = std::get_if<CatalogReport::Failed>(&report.value)) {
    listing.kind = RegistryListing::Kind::Failed;
    listing.message = failed->text;
  } else {
    // The last case is assumed, not tested: a new kind of report without its own branch above
    // would make std::get throw here.
    const auto& listed = std::get<CatalogReport::Listed>(report.value);
    listing.kind = RegistryListing::Kind::Listed;
    listing.label = listed.label;
    listing.entries = listed.entries;
  }
  return listing;
}

void refresh_vesk_catalog(App& app) {
  if (!app.vesks) return;
  // The old entries stay in place but aren't drawn, since rows are made only for a Listed section.
  // Each section's answer then replaces its listing as a whole.
  for (RegistryListing& listing : app.vesks->store.listings) {
    listing.kind = RegistryListing::Kind::Looking;
    listing.message.clear();
  }
  send_request(*app.vesks, store_request::RefreshCatalog{});
}

// Closes the picker so the two windows don't show together, drops a removal left unconfirmed, and
// asks for fresh listings at each opening.
void open_vesk_store(App& app) {
  if (!app.vesks) return;
  VeskAppState& state = *app.vesks;
  state.picker_open = false;
  state.store.open = true;
  state.store.pending_removal.reset();
  refresh_vesk_catalog(app);
}

void vesk_store_step(App& app, Frame& frame) {
  if (!app.vesks) return;
  VeskAppState& state = *app.vesks;
  // Has to come before the test for an open window, or answers would wait in the queue until the
  // store is next shown.
  take_store_events(state);
  VeskStore& store = state.store;
  if (!store.open) return;
  // Escape backs out one step at a time: the first press drops a pending removal, the next closes
  // the store. Either way the window isn't drawn in that frame.
  if (take_escape(frame.input)) {
    if (store.pending_removal) store.pending_removal.reset();
    else store.open = false;
    return;
  }
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ModalSize size = modal_size(viewport->Size.x, viewport->Size.y, 680.0f, 600.0f);
  std::optional<StoreAction> action;
  begin_modal_window({"vesk store", size, theme->neon, true, 60.0f});
  action = vesk_store_ui(app, store, size, state.sources.vesks_folder / "bundled");
  end_modal_window();
  if (action) carry_out(app, state, *action);
}

}  // namespace tolvane::app
