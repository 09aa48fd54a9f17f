// The hub page: a copy of each shared slot taken at the start of the frame
// (one lock at a time, each held only for the copy), then the page drawn
// from the copies and the clicks turned into hub threads.
#include "app/hub/sign_in_panel.hpp"

#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "base/text.hpp"
#include "config/theme.hpp"
#include "hub/browser.hpp"
#include "hub/hub_settings.hpp"
#include "hub/sign_in.hpp"
#include "hub/urls.hpp"

#include <base/white_space.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

namespace tolvane::app {
namespace {

// Draws the hub page as one of four bodies chosen by the state held in the shared record: keychain
// loading, signed out, waiting on the browser, or signed in. sign_in_panel fills a PanelCopy,
// hands the matching body what it needs and ends with the last notice. The bodies never edit the
// copies; a click goes to a hub call, and its outcome shows when the record is next copied. Calls
// that start a thread return an expected, whose error text started passes on as a status. The
// caller's address_text is the only text that outlives a frame here.
bool blank(std::string_view text) { return ::base::trim_white_space(text).empty(); }

// Passes both ends of the view, so the text needs no terminating zero and a percent sign in a name
// or notice is drawn as it stands. Each push has its pop here, so font and colour do not leak into
// the next item.
void label(std::string_view text, Color color) {
  ImGui::PushFont(font_for(TextStyle::Monospace));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void comment(std::string_view text) { label(text, current_theme()->fg_ghost); }
// Adds the slashes itself, so callers pass bare text: "morvale" is drawn as "// morvale".
// comment() adds none, and its callers write their own.
void heading(std::string_view text) { label(fmt::format("// {}", text), current_theme()->neon); }
void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// A thread that could not be started is said on the page; the page stays
// usable and the user can try again.
void started(hub::HubShared& hub, const std::expected<void, std::string>& result) {
  if (!result) hub::hub_warn_status(hub, result.error());
}

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    // UserData is the string whose buffer the field edits. ImGui asks for a resize when the text
    // outgrows that buffer; resizing may move the storage, so Buf must be pointed at the new data
    // or ImGui would go on writing into the old block.
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// One frame's view of the hub record. The morvales and client are filled only when the state is
// SignedIn; in the other states they keep their empty defaults.
struct PanelCopy {
  hub::HubState state;
  hub::HubSettings settings;
  std::vector<hub::MorvaleInfo> morvales;
  std::optional<std::string> notice;
  bool client = false;
};

void loading_body() {
  label("reading the keychain…", current_theme()->fg_muted);
  comment("// the keychain read runs off the UI thread — this clears itself.");
}

void signed_out_body(const std::shared_ptr<hub::HubShared>& hub, std::string& address_text) {
  ThemeHandle theme = current_theme();
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->neon));
  ImGui::PushFont(font_for(TextStyle::Monospace));
  bool open = ImGui::CollapsingHeader("// a different dravik");
  ImGui::PopFont();
  ImGui::PopStyleColor();
  // Folding the section hides only the field. The sign-in button below uses address_text either
  // way, so an address typed earlier still counts.
  if (open) hub_address_row(address_text);
  space(2.0f);
  space(6.0f);
  if (hint_button("sign in", "start the hub's device-code flow — the same one the dravik CLIs use", 13.0f,
                  std::pair{96.0f, 26.0f})
          .clicked)
    sign_in_action(hub, address_text);
  comment("// opens your browser; approve the code there.");
}

void waiting_body(hub::HubShared& hub, const hub::state::AwaitingBrowser& waiting) {
  Color code_color = current_theme()->neon.lightened(0.35f);
  // The largest face the program builds, drawn at the code's size.
  ImFont* font = font_for(TextStyle::Heading);
  constexpr float code_size = 30.0f;
  ImVec2 at = ImGui::GetCursorScreenPos();
  // No wrap width is given, so the code is measured as a single run at 30 points, the same size it
  // is drawn at.
  ImVec2 size = font->CalcTextSizeA(code_size, FLT_MAX, 0.0f, waiting.user_code.c_str());
  ImGui::GetWindowDrawList()->AddText(font, code_size, at, ImGui::ColorConvertFloat4ToU32(toolkit_color(code_color)),
                                      waiting.user_code.c_str());
  // Text put straight on the draw list does not move the cursor. This reserves its space; without
  // it the lines below would be drawn over the code.
  ImGui::Dummy(size);
  space(2.0f);
  comment(fmt::format("// approve at {}", waiting.verification_uri));
  space(8.0f);
  sign_in_wait_buttons(hub, waiting);
  comment("// the browser page asks for this code, then asks you to approve.");
}

void signed_in_body(const std::shared_ptr<hub::HubShared>& hub, const hub::state::SignedIn& signed_in,
                    const PanelCopy& copy) {
  label(signed_in_line(signed_in), current_theme()->fg_bright);
  space(6.0f);
  if (hint_button("sign out",
                  "forget both tokens on this machine — revokes nothing on the hub, the token list there is where "
                  "that happens",
                  13.0f, std::pair{96.0f, 26.0f})
          .clicked)
    started(*hub, hub::start_sign_out(hub));
  space(12.0f);
  heading("morvale");
  // The click is only noted inside the loop and acted on after it, once every row is drawn and its
  // id popped.
  std::optional<std::string> chosen;
  if (copy.morvales.empty()) {
    comment("// no morvales listed yet — press refresh, or check the hub url.");
  } else {
    for (std::size_t i = 0; i < copy.morvales.size(); ++i) {
      const hub::MorvaleInfo& entry = copy.morvales[i];
      // The empty check keeps a row with an empty slug from being marked as current while no
      // workspace is chosen.
      bool current = !copy.settings.workspace.empty() && copy.settings.workspace == entry.slug;
      // ImGui derives a row's id from its label, so two entries with the same name and slug would
      // clash; the index keeps them apart.
      ImGui::PushID(static_cast<int>(i));
      if (auto slug = morvale_row(entry, current)) chosen = std::move(slug);
      ImGui::PopID();
    }
  }
  if (chosen)
    started(*hub, hub::start_choose(hub, std::string(::base::trim_white_space(*chosen))));
  space(6.0f);
  if (hint_button("refresh", "re-read /api/morvales/mine", 12.0f, std::pair{80.0f, 24.0f}).clicked)
    started(*hub, hub::start_refresh(hub));
  space(12.0f);
  // The client flag is tested first, so without a workspace session the button is not drawn at
  // all, rather than drawn and ignored.
  if (copy.client &&
      hint_button("re-mint token",
                  "throw away this Morvale's scoped token and mint a fresh one — the fix when brammock / gravlon / "
                  "pellor start answering 401 or 403",
                  12.0f, std::pair{112.0f, 24.0f})
          .clicked)
    started(*hub, hub::start_remint(hub));
}

}  // namespace

std::string signed_in_line(const hub::state::SignedIn& state) {
  const auto& display = state.me.display_name;
  // Blankness is judged on the trimmed text, but the name is shown untrimmed: " Ann Lee " keeps
  // its outer spaces, while a name of only blanks gives way to the username. Both choices are
  // existing strings in state, so the reference copies nothing.
  const std::string& name = display && !blank(*display) ? *display : state.me.username;
  return fmt::format("signed in as {} (@{}) at {}", name, state.me.username, hub::url_host(state.hub_url));
}

std::string morvale_row_label(const hub::MorvaleInfo& entry, bool current) {
  // The slug is shown in parentheses even when it also stands in for the name, so a blank name
  // with slug "home" reads "○ home  (home)".
  const std::string& name = blank(entry.name) ? entry.slug : entry.name;
  return fmt::format("{} {}  ({})", current ? "◉" : "○", name, entry.slug);
}

std::optional<std::string> morvale_row(const hub::MorvaleInfo& entry, bool current) {
  ThemeHandle theme = current_theme();
  std::optional<std::string> chosen;
  std::string text = morvale_row_label(entry, current);
  ImGui::PushFont(font_for(TextStyle::Monospace));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current ? theme->neon : theme->fg_bright));
  // Selectable is always told it is unselected; the current row is marked by its circle and accent
  // colour instead. The answer is the slug, not the label, and only this first line takes the
  // click.
  if (ImGui::Selectable(text.c_str(), false, ImGuiSelectableFlags_None, ImVec2(0.0f, 0.0f))) chosen = entry.slug;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("make this the Morvale tolvane talks to");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The role and origin lines are optional: a blank value draws no line, so rows may differ in
  // height.
  if (!blank(entry.role)) label(text::ascii_lower(entry.role), theme->fg_muted);
  if (entry.origin && !blank(*entry.origin)) label(*entry.origin, theme->fg_ghost);
  return chosen;
}

void sign_in_wait_buttons(hub::HubShared& hub, const hub::state::AwaitingBrowser& waiting) {
  if (hint_button("open browser", "open the approval page again", 13.0f, std::pair{112.0f, 26.0f}).clicked)
    hub::open_in_browser(waiting.verification_uri);
  ImGui::SameLine();
  if (hint_button("copy code", "copy the code to the clipboard", 13.0f, std::pair{96.0f, 26.0f}).clicked)
    ImGui::SetClipboardText(waiting.user_code.c_str());
  ImGui::SameLine();
  if (hint_button("cancel", "stop waiting on the browser", 13.0f, std::pair{78.0f, 26.0f}).clicked)
    hub::cancel_sign_in(hub);
}

void hub_address_row(std::string& address_text) {
  // When BeginTable answers false, EndTable must not be called, and no style has been pushed yet,
  // so leaving here keeps the stacks balanced.
  if (!ImGui::BeginTable("hub-address", 2, ImGuiTableFlags_None)) return;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 4.0f));
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 160.0f);
  ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthFixed, 300.0f);
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  label("address", current_theme()->fg_bright);
  ImGui::TableSetColumnIndex(1);
  ImGui::SetNextItemWidth(300.0f);
  std::string hint(hub::default_hub_url);
  // The size includes the terminating zero, hence capacity plus one. Together with the resize flag
  // and grow_string this lets the field edit the string in place at any length.
  ImGui::InputTextWithHint("##hub-address", hint.c_str(), address_text.data(), address_text.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize, grow_string, &address_text);
  ImGui::PopStyleVar();
  ImGui::EndTable();
}

std::string sign_in_address(std::string_view field) {
  // Only outer white space goes: "  hub.example.org/ " becomes "hub.example.org/", with its slash
  // kept. The view points into the caller's text, so the result is returned as a string of its
  // own, which sign_in_action can then assign back to that same text.
  std::string_view address = ::base::trim_white_space(field);
  return std::string(address.empty() ? hub::default_hub_url : address);
}

void sign_in_action(const std::shared_ptr<hub::HubShared>& hub, std::string& address_text) {
  std::string address = sign_in_address(address_text);
  address_text = address;
  started(*hub, hub::start_sign_in(hub, address));
}

void sign_in_panel(const std::shared_ptr<hub::HubShared>& hub, std::string& address_text) {
  PanelCopy copy;
  {
    // The lock ends with this block, before any drawing, so hub threads that change the state do
    // not wait for the page. The variant pointers taken below point into this copy and stay valid
    // for the whole call.
    std::lock_guard lock(hub->state_mutex);
    copy.state = hub->state;
  }
  copy.settings = hub::hub_settings_snapshot(*hub);

  heading("dravik // sign in");
  if (std::holds_alternative<hub::state::Loading>(copy.state))
    comment("// reading the keychain…");
  else if (std::holds_alternative<hub::state::SignedOut>(copy.state))
    comment("// not signed in");
  else if (const auto* waiting = std::get_if<hub::state::AwaitingBrowser>(&copy.state))
    comment(fmt::format("// waiting on the browser to approve {}", hub::url_host(waiting->hub_url)));
  space(6.0f);

  if (std::holds_alternative<hub::state::Loading>(copy.state)) {
    loading_body();
  } else if (std::holds_alternative<hub::state::SignedOut>(copy.state)) {
    signed_out_body(hub, address_text);
  } else if (const auto* waiting = std::get_if<hub::state::AwaitingBrowser>(&copy.state)) {
    waiting_body(*hub, *waiting);
  } else if (const auto* signed_in = std::get_if<hub::state::SignedIn>(&copy.state)) {
    {
      std::lock_guard lock(hub->morvales_mutex);
      copy.morvales = hub->morvales;
    }
    {
      // A shared lock is enough, as the session is only compared with null; other readers may hold
      // it at the same time.
      std::shared_lock lock(hub->session_mutex);
      copy.client = hub->session != nullptr;
    }
    signed_in_body(hub, *signed_in, copy);
  }

  {
    // Read after the body, so a status stored while this frame's clicks were handled is already
    // shown in this frame.
    std::lock_guard lock(hub->status_mutex);
    copy.notice = hub->last_status;
  }
  if (copy.notice) {
    space(8.0f);
    label(*copy.notice, current_theme()->cyan);
  }
}

}  // namespace tolvane::app
