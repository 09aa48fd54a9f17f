// The bodies of the settings window's four pages: the shared look (section
// headings, two-column grids, comment lines), general with its tile rows,
// the companion's page with its model place and tuning, machines with the
// sites it may reach, and the account page with the hub's sign-in panel.
// Every control edits the working copy only; "save" writes it.
#include "app/settings/settings_window.hpp"

#include "ai/ai_roles.hpp"
#include "ai/hub_link.hpp"
#include "app/hub/sign_in_panel.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/settings/settings_rules.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "base/color.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/ui_text.hpp"
#include "config/theme.hpp"
#include "daemon/budget.hpp"
#include "daemon/companion.hpp"
#include "daemon/knowledge.hpp"
#include "input/keys.hpp"
#include "machines/machine_sites.hpp"

#include <base/white_space.hpp>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace tolvane::app {
namespace {

// Draws the body of whichever settings page the form has selected, rebuilding it each frame from
// the working copy. settings_page_body puts the shared look in place and calls one page function,
// whose controls write into App's settings_form. Work that reaches beyond the form, such as
// turning the companion on or checking the model, is left as an action in SettingsOutputs for the
// caller to carry out. Picking a theme is different: it switches the live theme at once. Grids and
// style changes are paired pushes and pops, so early returns must come before a push or after its
// pop.
const log::Target logger{"tolvane::app::settings"};

// ------------------------------------------------------------ shared look

void colored(std::string_view text, Color color, bool wrap = true) {
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  // A wrap position of 0 wraps at the right edge of the window or table column. Labels that share
  // a line with other items pass false so they stay on one line.
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  // Passing both ends lets the view lack a terminating zero, and the text is not read as a format
  // string, so percent signs are harmless.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A free comment line: "// " and the text, in the ghost colour.
void comment(std::string_view text) { colored(std::string(text.starts_with("// ") ? "" : "// ") + std::string(text), current_theme()->fg_muted); }

void heading(std::string_view title) { colored("// " + std::string(title), current_theme()->neon, false); }

void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// Widget strokes and selections in the accent, corners of 3.
struct PageLook {
  // Pushes eight colours and one style variable that stay in force for the object's lifetime. The
  // destructor pops by fixed counts, so a push added here needs its count changed there, or
  // ImGui's style stack is left unbalanced.
  PageLook() {
    ThemeHandle theme = current_theme();
    ImGui::PushStyleColor(ImGuiCol_CheckMark, toolkit_color(theme->neon));
    ImGui::PushStyleColor(ImGuiCol_SliderGrab, toolkit_color(theme->neon.scaled(0.65f)));
    ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, toolkit_color(theme->neon));
    // Fields and list rows share two strengths: 0.45 × 0.5 = 0.225 of the accent for a hovered
    // field or a resting row, 0.65 × 0.5 = 0.325 for an active field or a hovered row.
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, toolkit_color(theme->neon.scaled(0.45f * 0.5f)));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, toolkit_color(theme->neon.scaled(0.65f * 0.5f)));
    ImGui::PushStyleColor(ImGuiCol_Header, toolkit_color(theme->neon.scaled(0.45f * 0.5f)));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, toolkit_color(theme->neon.scaled(0.65f * 0.5f)));
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, toolkit_color(theme->neon.lightened(0.35f).scaled(0.45f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
  }
  ~PageLook() {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(8);
  }
};

// A two-column grid: labels left (at least 160 points), controls right.
bool begin_grid(const char* id) {
  // The wider spacing stays pushed until end_grid, since it has to apply to the rows. When the
  // table is not begun it is popped right here, so end_grid belongs only after a true result.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(14.0f, 8.0f));
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return false;
  }
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 160.0f * ui_zoom());
  ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
  return true;
}
void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}
// Opens a new row, writes the label and moves on to the second column, so whatever is drawn next
// becomes that row's control. It needs an open grid from begin_grid.
void grid_label(std::string_view label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  // Lowers plain text by the frame padding so it lines up with the text inside the control beside
  // it.
  ImGui::AlignTextToFramePadding();
  colored(label, current_theme()->fg_bright, false);
  ImGui::TableNextColumn();
}

void hover(std::string_view text) {
  // Refers to the last item drawn, so hover must directly follow the control it explains. The "%s"
  // keeps percent signs in the text from being read as formatting.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", chord_label(text).c_str());
}

// Draws a slider for one of five number types. ImGui reads the value through an untyped pointer,
// so the data type chosen here and the caller's format must both fit Number; a type not named in
// the chain is handled as unsigned 64-bit.
template <typename Number>
void slider(const char* id, Number& value, Number min, Number max, std::string_view trailing, const char* format,
            bool enabled = true) {
  ImGuiDataType type = std::is_same_v<Number, float>           ? ImGuiDataType_Float
                       : std::is_same_v<Number, double>        ? ImGuiDataType_Double
                       : std::is_same_v<Number, std::uint32_t> ? ImGuiDataType_U32
                       : std::is_same_v<Number, std::int32_t>  ? ImGuiDataType_S32
                                                               : ImGuiDataType_U64;
  // ImGui edits a copy, which is written back when it reports a change. A value from the file that
  // lies outside the range is therefore kept until the user moves the slider.
  Number copy = value;
  if (!enabled) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(200.0f * ui_zoom());
  // AlwaysClamp holds typed input (Ctrl+click) to the range as well as dragging.
  if (ImGui::SliderScalar(id, type, &copy, &min, &max, format, ImGuiSliderFlags_AlwaysClamp)) value = copy;
  if (!enabled) ImGui::EndDisabled();
  // The trailing text comes after EndDisabled, so it keeps its normal strength beside a greyed-out
  // slider.
  if (!trailing.empty()) {
    ImGui::SameLine();
    colored(trailing, current_theme()->fg_muted, false);
  }
}

bool checkbox(const char* label, bool& value) { return ImGui::Checkbox(chord_label(label).c_str(), &value); }

// ----------------------------------------------------------- general page

// The editors offered besides "automatic": those found on PATH, looked up
// once per process.
const std::vector<std::string>& known_editors() {
  // The lambda runs on the first call and its result is kept, so drawing the page does not search
  // the disk every frame. A later change to PATH is not noticed until the program restarts.
  static const std::vector<std::string> editors = [] {
    std::vector<std::string> found;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    // Names form the outer loop, so the list keeps this order whatever the order of PATH, and the
    // break after a hit lists each editor once.
    for (const char* name : {"nvim", "vim", "vi", "nano", "micro", "hx", "kak", "emacs", "joe", "mg", "code"}) {
      // With "/usr/bin:/bin" the first piece is 0 to 8, the next starts at 9 and ends at 13, the
      // length; start then becomes 14 and the loop ends. Because the step goes one past the end,
      // the <= test still terminates.
      for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        std::string_view dir = dirs.substr(start, end - start);
        std::error_code error;
        // Empty and relative entries are skipped, so the current folder does not affect the list.
        // The error_code overload makes a folder that cannot be examined count as not found
        // instead of throwing.
        if (!dir.empty() && dir.front() == '/' && std::filesystem::exists(std::filesystem::path(dir) / name, error)) {
          found.emplace_back(name);
          break;
        }
        start = end + 1;
      }
    }
    return found;
  }();
  return editors;
}

// Keeps an unset variable (no value) apart from one set to an empty string, and copies the text
// out of the environment.
std::optional<std::string> env_of(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void theme_row(SettingsForm& form, SettingsOutputs& out) {
  // A blank name would leave the closed combo without a caption, so the live theme's name is put
  // in its place.
  if (::base::trim_white_space(form.theme_name).empty()) form.theme_name = current_theme()->name;
  ImGui::SetNextItemWidth(220.0f * ui_zoom());
  // EndCombo may be called only after BeginCombo returned true, hence the early return while the
  // list is closed.
  if (!ImGui::BeginCombo("##theme", form.theme_name.c_str())) return;
  for (const std::string& name : available_theme_names()) {
    const bool selected = name == form.theme_name;
    if (ImGui::Selectable(name.c_str(), selected) && !selected) {
      // Switches the running theme straight away, before any save. The form's name follows on
      // success; on failure it keeps the old name and the reason goes to the caller in
      // theme_error. Clicking the theme already selected does nothing.
      if (auto switched = switch_theme(name, apply_theme_visuals)) {
        form.theme_name = name;
        logger.info("settings :: theme → {}", name);
      } else {
        logger.warn("settings :: theme switch to {} failed: {}", name, switched.error());
        out.theme_error = switched.error();
      }
    }
  }
  ImGui::EndCombo();
}

void accent_row(AppSettings& app) {
  // The swatch starts from this green when the stored text does not parse. The text itself is
  // replaced only once the user changes the colour.
  Color color = Color::rgb(0x39, 0xff, 0x14);
  if (auto parsed = parse_hex_color(app.accent_color)) color = *parsed;
  // The picker works on plain channel values, so premultiplied alpha is divided out before scaling
  // to 0 … 1.
  Color straight = color.to_unmultiplied();
  float rgb[3] = {straight.red / 255.0f, straight.green / 255.0f, straight.blue / 255.0f};
  if (ImGui::ColorEdit3("##accent", rgb, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) {
    // Clamps, then rounds to the nearest byte: 0.5 × 255 + 0.5 = 128, written as 80 in hex. A
    // plain cast would cut 127.5 down to 127.
    auto byte = [](float v) { return static_cast<unsigned>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    app.accent_color = fmt::format("#{:02x}{:02x}{:02x}", byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
  }
}

// The position is the choice number that resume_choice gives and resume_choice_word takes back, so
// the order here, those two functions and the loop bound of 3 must change together.
const char* resume_labels[] = {"come back running", "type the command and wait for Enter", "stay closed"};

void tiles_rows(AppSettings& app) {
  if (!begin_grid("##tiles")) return;
  grid_label("earlier output");
  checkbox("a shell comes back showing what it showed before", app.restore_scrollback);
  hover("When tolvane starts again, each shell tile shows its earlier output above the new prompt. It is kept in a "
        "file on this computer. Turn this off to keep none and delete what is there.");
  grid_label("agent sessions");
  const int before = resume_choice(app.resume_agents);
  int choice = before;
  ImGui::SetNextItemWidth(300.0f * ui_zoom());
  if (ImGui::BeginCombo("##resume", resume_labels[before])) {
    for (int i = 0; i < 3; ++i)
      if (ImGui::Selectable(resume_labels[i], i == choice)) choice = i;
    ImGui::EndCombo();
  }
  hover("A Claude Code session that was running in a tile when tolvane closed comes back in that tile.");
  // The setting is rewritten only when the choice differs from the one it opened with, so merely
  // looking at the list leaves the stored word as it was.
  if (choice != before) app.resume_agents = std::string(resume_choice_word(choice));
  grid_label("closed tabs");
  slider<std::uint64_t>("##reopen", app.reopen_window_min, 0, 60, "min to bring one back", "%llu");
  hover("A closed tab keeps running this long, so ⌘⇧T can bring it back. 0 closes tabs at once.");
  end_grid();
}

void general_page(App& app, SettingsOutputs& out) {
  SettingsForm& form = app.settings_form;
  AppSettings& edit = form.app_edit;
  heading("look");
  if (begin_grid("##look")) {
    grid_label("theme");
    theme_row(form, out);
    grid_label("text size");
    ImGui::SetNextItemWidth(120.0f * ui_zoom());
    // Half a point for each pixel dragged, held between 8 and 32 even when a number is typed in.
    ImGui::DragFloat("##text_size", &edit.font_size, 0.5f, 8.0f, 32.0f, "%.1f", ImGuiSliderFlags_AlwaysClamp);
    grid_label("accent color");
    accent_row(edit);
    end_grid();
  }
  comment("// a new accent color shows the next time tolvane starts.");
  space(10.0f);
  heading("tiles");
  tiles_rows(edit);
  space(10.0f);
  heading("around the tiles");
  if (begin_grid("##around")) {
    grid_label("command bar");
    checkbox("a line for commands along the bottom (⌘⇧J)", edit.command_bar);
    grid_label("agents");
    checkbox("what every agent is doing, down the left (⌘⇧A)", edit.agents_panel);
    grid_label("activity");
    checkbox("every agent action, one a line, down the right (⌘⇧Y)", edit.activity_panel);
    grid_label("meters");
    checkbox("CPU, GPU, memory, disk and network, down the right (⌘⇧U)", edit.metrics_panel);
    end_grid();
  }
  space(10.0f);
  heading("opening things");
  if (begin_grid("##opening")) {
    grid_label("text files");
    // Names the editor that the environment leads to at present, so the user can see what leaving
    // the choice open means.
    const std::string automatic = "automatic (" + editor_fallback(env_of("EDITOR"), env_of("VISUAL")) + ")";
    const std::string_view trimmed = ::base::trim_white_space(edit.editor);
    const std::string shown = trimmed.empty() ? automatic : edit.editor;
    ImGui::SetNextItemWidth(240.0f * ui_zoom());
    if (ImGui::BeginCombo("##editor", shown.c_str())) {
      // An empty string is how "automatic" is stored, which is why this entry clears the setting
      // rather than writing a name.
      if (ImGui::Selectable(automatic.c_str(), trimmed.empty())) edit.editor.clear();
      const auto& editors = known_editors();
      for (const std::string& name : editors)
        if (ImGui::Selectable(name.c_str(), trimmed == name)) edit.editor = name;
      // An editor from the settings file that is not in the known list, such as one given with a
      // full path, gets an entry of its own. Without it the open list would show no current
      // choice. Picking it stores the trimmed text.
      if (!trimmed.empty() && std::find(editors.begin(), editors.end(), trimmed) == editors.end()) {
        const std::string own(trimmed);
        if (ImGui::Selectable(own.c_str(), true)) edit.editor = own;
      }
      ImGui::EndCombo();
    }
    end_grid();
  }
  comment("// pictures and markdown open in tolvane's own viewer; folders open a shell there.");
  space(8.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->neon));
  const bool open = ImGui::CollapsingHeader("// fine-tuning");
  // Popped before the body is drawn, so the accent colours the header's text and not the rows
  // beneath it.
  ImGui::PopStyleColor();
  if (open) {
    if (begin_grid("##general_tuning")) {
      grid_label("idle after");
      slider<std::uint64_t>("##idle", edit.idle_after_min, 1, 120, "min", "%llu");
      grid_label("bell flash");
      slider<std::uint64_t>("##bell", edit.bell_flash_ms, 0, 2000, "ms", "%llu");
      grid_label("lines kept");
      // Steps of 100.
      std::uint64_t lines = edit.scrollback_lines;
      slider<std::uint64_t>("##lines", lines, 100, 10000, "per tile", "%llu", edit.restore_scrollback);
      // Rounds to the nearest hundred: 1234 + 50 = 1284, which divides to 12 and gives 1200, while
      // 1250 gives 1300. Both ends of the range are multiples of 100, so rounding cannot leave it.
      // An uneven number from the file stays until the slider moves.
      if (lines != edit.scrollback_lines) edit.scrollback_lines = (lines + 50) / 100 * 100;
      end_grid();
    }
    comment("// a tile idle this long counts as idle: the Daemon offers to put idle tiles away.");
  }
  space(2.0f);
}

// ------------------------------------------------------------ daemon page

std::optional<std::string> persona_name(const App& app) {
  // No name without a running companion, a persona and the mutex that guards it.
  if (!app.daemon || !app.daemon->persona || !app.daemon->persona_mutex) return std::nullopt;
  std::lock_guard lock(*app.daemon->persona_mutex);
  // The return value is built before the guard lets go, so the name is copied under the lock and
  // callers hold nothing shared.
  return app.daemon->persona->snapshot.name;
}

void companion_header(App& app, SettingsOutputs& out) {
  ThemeHandle theme = current_theme();
  colored(companion_title(persona_name(app)), theme->neon, false);
  ImGui::SameLine(0.0f, 16.0f);
  // The buttons here just record an action. The companion is not started or stopped in the middle
  // of drawing, so the pointer tested here still holds for the lines below.
  if (app.daemon) {
    if (hint_button("turn off", "stop it now; tolvane stays a plain terminal until you turn it on again", 12.0f,
                    std::nullopt)
            .clicked)
      out.action = SettingsAction::TurnOff;
    ImGui::SameLine();
    colored("on", theme->neon, false);
  } else {
    if (hint_button("turn on", "start it now", 12.0f, std::nullopt).clicked) out.action = SettingsAction::TurnOn;
    ImGui::SameLine();
    colored("off", theme->fg_muted, false);
  }
  if (!app.daemon) return;
  if (app.daemon->budget) {
    // Today's spend, copied out of the budget under its own lock.
    daemon::BudgetTally tally = app.daemon->budget->snapshot();
    // Measures against the limits the running companion uses, not the ones being edited further
    // down, so moving those sliders does not change this line. The number of stamps is the hour's
    // call count.
    BudgetReading reading{tally.spent_usd, app.daemon->config.daily_cost_budget_usd,
                          static_cast<std::uint32_t>(tally.stamps.size()), app.daemon->config.hourly_call_budget};
    colored("today :: " + spend_summary_label(reading), spend_near_end(reading) ? theme->amber : theme->cyan, false);
    ImGui::SameLine();
    if (hint_button("start the day over", "clear today's spend and this hour's count", 11.0f, std::nullopt).clicked)
      out.action = SettingsAction::ResetSpend;
  }
  // What the companion says about keeping its memories, saves waiting
  // counted.
  if (app.daemon->memory) colored(daemon::knowledge_status(*app.daemon->memory), theme->fg_muted);
}

void bridge_status_row(SettingsForm& form, SettingsOutputs& out) {
  ThemeHandle theme = current_theme();
  ImGui::Indent(18.0f);
  // Works on one state for the whole row; a form that has not started a check uses a default-made
  // state. Waiting, failure and answer each draw their own line, and a state that is none of these
  // draws nothing.
  BridgeCheckState state = form.bridge_check ? bridge_check_state(*form.bridge_check) : BridgeCheckState{};
  if (std::holds_alternative<BridgeChecking>(state)) {
    colored("asking zintap…", theme->fg_muted);
  } else if (const auto* failed = std::get_if<ai::BridgeStatus>(&state)) {
    colored(ai::bridge_status_message(*failed), theme->amber, false);
    ImGui::SameLine();
    if (hint_button("look again", "ask zintap again", 11.0f, std::nullopt).clicked)
      out.action = SettingsAction::CheckBridge;
  } else if (const auto* ready = std::get_if<ai::BridgeInfo>(&state)) {
    const std::size_t n = ready->models.size();
    colored(fmt::format("zintap {} · {} model{}", ready->version, n, n == 1 ? "" : "s"), theme->neon);
  }
  ImGui::Unindent(18.0f);
}

void hosted_status_row(App& app, SettingsOutputs& out) {
  ThemeHandle theme = current_theme();
  ImGui::Indent(18.0f);
  bool signed_in = false;
  // The lock covers just the look at the state and is released before anything is drawn. Without a
  // hub the user counts as signed out.
  if (app.hub) {
    std::lock_guard lock(app.hub->state_mutex);
    signed_in = std::holds_alternative<hub::state::SignedIn>(app.hub->state);
  }
  // Being signed in is tested first, so the user is sent to the account page before reachability
  // matters. Once signed in, the shared availability flag picks between the model count and the
  // note that the local model is used.
  if (!signed_in) {
    colored("sign in to use your Morvale's AI.", theme->fg_muted, false);
    ImGui::SameLine();
    if (hint_button("sign in…", "the account page", 11.0f, std::nullopt).clicked)
      out.action = SettingsAction::GoToAccount;
  } else if (ai::hosted_models_available().load()) {
    // The hub's model list is not kept in this program yet: none counted.
    const std::size_t count = 0;
    colored(fmt::format("{} model{} from your Morvale", count, count == 1 ? "" : "s"), theme->neon);
  } else {
    colored("Your Morvale's AI can't be reached from tolvane yet. The Daemon uses the model on this computer until it "
            "can.",
            theme->fg_muted);
  }
  ImGui::Unindent(18.0f);
}

void bridge_model_picker(SettingsForm& form) {
  BridgeCheckState state = form.bridge_check ? bridge_check_state(*form.bridge_check) : BridgeCheckState{};
  const auto* ready = std::get_if<ai::BridgeInfo>(&state);
  // The list of models comes from the bridge's answer, so there is nothing to pick from until a
  // check has succeeded.
  if (!ready) return;
  space(4.0f);
  if (!begin_grid("##bridge_model")) return;
  grid_label("model");
  // May be null when the bridge has no default to name; the entry then shows "?".
  const ai::BridgeModel* chosen = ai::bridge_default_model(*ready);
  const std::string own = "zintap's choice (" + (chosen ? chosen->name : std::string("?")) + ")";
  // A reference into the form, so a pick below is already the edit. Empty means the choice is left
  // to the bridge.
  std::string& model = form.ai_edit.model;
  const std::string shown = ::base::trim_white_space(model).empty() ? own : ai::bridge_model_label(ready->models, model);
  ImGui::SetNextItemWidth(320.0f * ui_zoom());
  if (ImGui::BeginCombo("##bridge_models", shown.c_str())) {
    if (ImGui::Selectable(own.c_str(), model.empty())) model.clear();
    for (const ai::BridgeModel& entry : ready->models)
      if (ImGui::Selectable(ai::bridge_model_label(ready->models, entry.name).c_str(), model == entry.name))
        model = entry.name;
    ImGui::EndCombo();
  }
  end_grid();
}

void place_radio(SettingsForm& form, ModelPlace place, ModelPlace option, const char* label, const char* hint,
                 const char* word) {
  // Acts only when the place really changes, so clicking the selected one keeps the chosen model.
  // A change clears the model, because a name picked for one provider need not exist at another.
  if (ImGui::RadioButton(label, place == option) && place != option) {
    form.ai_edit.provider = word;
    form.ai_edit.model.clear();
  }
  hover(hint);
}

void where_it_thinks(App& app, SettingsOutputs& out) {
  SettingsForm& form = app.settings_form;
  ThemeHandle theme = current_theme();
  heading("where it thinks");
  // Worked out once from the provider as this frame began. A click on one of the radios below
  // changes the provider, and the rows that depend on the place follow in the next frame.
  const ModelPlace place = model_place(form.ai_edit.provider);
  const bool auto_hosted = ai::resolve_auto_provider("auto") == "morvale";
  place_radio(form, place, ModelPlace::Automatic, "automatic",
              "Your Morvale's AI when you're signed in and it can be reached; otherwise the model on this computer.",
              "auto");
  if (place == ModelPlace::Automatic)
    comment(std::string("//   using ") + (auto_hosted ? "your Morvale" : "this computer") + " right now");
  place_radio(form, place, ModelPlace::Morvale, "your Morvale",
              "The models your Morvale offers, paid from your Pennix. Nothing to set up on this computer.", "morvale");
  if (place == ModelPlace::Automatic || place == ModelPlace::Morvale) hosted_status_row(app, out);
  place_radio(form, place, ModelPlace::ThisComputer, "this computer",
              "A model zintap keeps on this computer. Free, private, and works offline.", "zintap");
  if (place == ModelPlace::Automatic || place == ModelPlace::ThisComputer) bridge_status_row(form, out);
  // The provider came from the settings file and matches none of the three radios, so none is
  // marked. This line explains why and names what is in use; picking a radio replaces it.
  if (place == ModelPlace::SettingsFile) {
    const std::string model = form.ai_edit.model.empty() ? "its default model" : form.ai_edit.model;
    colored(fmt::format("Your settings file sets it up with {} ({}). That keeps working. Pick one above to use "
                        "dravik's instead.",
                        form.ai_edit.provider, model),
            theme->amber);
  }
  // The model list is offered where thinking would go to the local bridge: when that was picked,
  // or when automatic resolves there. Automatic that resolves to the hosted service shows no list.
  const bool to_bridge = place == ModelPlace::ThisComputer || (place == ModelPlace::Automatic && !auto_hosted);
  if (to_bridge) bridge_model_picker(form);
  space(4.0f);
  if (hint_button("check", "send one small message and see that an answer comes back", 12.0f, std::nullopt).clicked)
    out.action = SettingsAction::CheckBrain;
  // A copy of the roles with the edited settings put in, so the gate is resolved from what the
  // window shows, unsaved changes included, and the form is left alone.
  ai::AiConfig config = form.roles_edit;
  config.settings = form.ai_edit;
  auto gate = ai::resolve_ai_role(config, ai::AiRole::Gate);
  auto gate_kind = gate ? ai::parse_provider_kind(gate->provider) : std::nullopt;
  // The wording promises a model on this computer only when the gate resolves to a local kind. A
  // role that does not resolve, or an unrecognised provider, gets the neutral sentence.
  if (gate_kind == ai::ProviderKind::Local || gate_kind == ai::ProviderKind::Ollama)
    comment("// before it checks in on its own, a quick look with a small model on this computer decides whether it's "
            "worth it.");
  else
    comment("// before it checks in on its own, a quick look decides whether it's worth it.");
}

void daemon_page(App& app, SettingsOutputs& out) {
  SettingsForm& form = app.settings_form;
  daemon::DaemonConfig& d = form.daemon_edit;
  AppSettings& edit = form.app_edit;
  companion_header(app, out);
  space(10.0f);
  where_it_thinks(app, out);
  space(10.0f);
  heading("its face");
  if (begin_grid("##face")) {
    grid_label("float");
    checkbox("over the deck", edit.face_floats);
    hover("Its face floats over your tiles and tells you when an agent is waiting on you. Off, it lives in its own "
          "tile instead.");
    grid_label("size");
    // Steps of 24 points from 48.
    float size = edit.face_size;
    slider<float>("##face_size", size, 48.0f, 288.0f, "pt", "%.0f", edit.face_floats);
    // Snaps to the nearest step: 100 is 52 above 48, 52 / 24 rounds to 2, giving 48 + 2 × 24 = 96.
    // The top, 288, is step ten. The comparison keeps an uneven size from the file until the
    // slider is moved.
    if (size != edit.face_size) edit.face_size = 48.0f + 24.0f * std::round((size - 48.0f) / 24.0f);
    end_grid();
  }
  if (hint_button("choose a face…", "six drawn faces, or describe a new one", 12.0f, std::nullopt).clicked)
    out.action = SettingsAction::ChooseFace;
  space(10.0f);
  heading("on its own");
  checkbox("watch what's happening and check in without being asked", d.ambient_enabled);
  comment("// off, it only answers when you talk to it. on, it can cost Pennix or money while you work.");
  if (begin_grid("##limits")) {
    grid_label("spend at most");
    slider<double>("##daily", d.daily_cost_budget_usd, 0.0, 50.0, "a day (0 = no limit)", "$%.2f");
    grid_label("and at most");
    slider<std::uint32_t>("##hourly", d.hourly_call_budget, 0, 120, "thoughts an hour (0 = no limit)", "%u");
    grid_label("notice");
    checkbox("changes to files in the projects your tiles are open in", d.watch_tiles);
    end_grid();
  }
  if (!d.watch_paths.empty()) {
    comment("// also these folders, from your settings file:");
    // The clicked row is remembered and erased after the loop, since erasing inside it would shift
    // the entries still to be drawn.
    std::optional<std::size_t> drop;
    for (std::size_t i = 0; i < d.watch_paths.size(); ++i) {
      // The buttons share one label, so the row number is pushed to keep their ImGui identities
      // apart.
      ImGui::PushID(static_cast<int>(i));
      colored("  " + tilde_path(d.watch_paths[i].string()), current_theme()->fg_muted, false);
      ImGui::SameLine();
      if (hint_button("✕", "stop watching this folder", 11.0f, std::pair{18.0f, 22.0f}).clicked) drop = i;
      ImGui::PopID();
    }
    if (drop && *drop < d.watch_paths.size()) d.watch_paths.erase(d.watch_paths.begin() + static_cast<long>(*drop));
  }
  space(10.0f);
  heading("safety");
  checkbox("look at every command it suggests before it can run", d.destructive_gate_enabled);
  checkbox("refuse commands aimed at a project's root, a force-push, or wiping containers", d.escalation_enabled);
  comment("// `rm -rf /` and its kind are always refused, whatever these say.");
  space(8.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->neon));
  // The part after ## is not displayed but counts towards the identity, so this section opens and
  // closes apart from the one with the same title on the general page.
  const bool open = ImGui::CollapsingHeader("// fine-tuning##daemon");
  ImGui::PopStyleColor();
  if (open) {
    if (begin_grid("##daemon_tuning")) {
      grid_label("creativity");
      // Steps of 0.05.
      float temperature = d.temperature;
      slider<float>("##temperature", temperature, 0.0f, 1.0f, "", "%.2f");
      // Rounds to the nearest twentieth: 0.33 × 20 = 6.6, which rounds to 7 and gives 0.35. A
      // value the user has not moved is left as it was.
      if (temperature != d.temperature) d.temperature = std::round(temperature * 20.0f) / 20.0f;
      grid_label("check in every");
      slider<std::uint64_t>("##heartbeat", d.heartbeat_min, 0, 120, "min (0 = never)", "%llu");
      grid_label("look back every");
      slider<std::uint64_t>("##reflect", d.reflect_cadence_min, 0, 240, "min (0 = never)", "%llu");
      grid_label("terminal lines read");
      slider<std::uint64_t>("##lines_read", d.scrollback_lines, 0, 1000, "", "%llu");
      grid_label("longest answer");
      slider<std::int32_t>("##max_tokens", d.respond_max_tokens, 256, 64000, "tokens", "%d");
      grid_label("wait for an answer");
      slider<std::uint64_t>("##respond_timeout", d.respond_timeout_secs, 30, 900, "s", "%llu");
      grid_label("fold older chat at");
      slider<std::uint32_t>("##compaction", d.compaction_budget_tokens, 5000, 200000, "tokens", "%u");
      grid_label("quick look timeout");
      // Held as a duration, shown in whole milliseconds; a stored value
      // past the slider's top stays until the slider is moved.
      std::uint64_t ms = static_cast<std::uint64_t>(d.gate_timeout_ms.count());
      const std::uint64_t before_ms = ms;
      slider<std::uint64_t>("##gate_timeout", ms, 200, 10000, "ms", "%llu");
      if (ms != before_ms) d.gate_timeout_ms = std::chrono::milliseconds(ms);
      end_grid();
    }
    comment("// the more terminal it reads, the more each thought costs. 120 lines is plenty.");
    comment("// most of these apply the next time it starts.");
  }
  space(2.0f);
}

// ---------------------------------------------------------- machines page

void machines_page(App& app) {
  SettingsForm& form = app.settings_form;
  AppSettings& edit = form.app_edit;
  ThemeHandle theme = current_theme();
  heading("machines on this computer");
  comment("// a local machine is a small computer of its own that runs inside tolvane. its files are kept between "
          "launches.");
  space(6.0f);
  // Bound to the form's own auto_update and not to the app settings edited elsewhere on this page.
  ImGui::Checkbox("keep their system up to date", &form.auto_update);
  hover("Newer releases of tazuri, the system a local machine runs, are fetched when they come out and used the next "
        "time a machine starts. Each machine's disk is copied first, and a release that will not start is set aside.");
  // No release has been fetched or checked on this computer yet.
  comment(form.auto_update ? "// tazuri — not checked yet; a machine looks when it starts"
                           : "// tazuri — automatic updates are off");
  space(8.0f);
  if (begin_grid("##sites")) {
    grid_label("sites it can reach");
    ImGui::SetNextItemWidth(320.0f * ui_zoom());
    ImGui::InputTextWithHint("##machine_sites", "none: no internet. e.g. deb.debian.org, git.example.org:22",
                             &edit.machine_sites);
    // The text is parsed again each frame, so problems appear under the field while the user
    // types. They are shown without altering the text.
    for (const std::string& problem : parse_machine_sites(edit.machine_sites).problems)
      colored(problem, theme->fg_ghost);
    end_grid();
  }
  comment("// a machine reaches these sites and nothing else. changes apply when a machine next starts.");
  // This is a view into the setting, so clearing the setting has to stay the last step, after the
  // view's final use.
  const std::string_view image = ::base::trim_white_space(edit.machine_image);
  if (!image.empty()) {
    space(6.0f);
    colored(fmt::format("Your settings file boots local machines from your own build ({}), not the published system.",
                        tilde_path(image)),
            theme->amber);
    if (hint_button("use the published system", "local machines boot the system dravik publishes, kept up to date",
                    11.0f, std::nullopt)
            .clicked)
      edit.machine_image.clear();
  }
}

}  // namespace

void settings_page_body(App& app, SettingsOutputs& out) {
  // Must outlive the switch: its destructor takes the shared look off again once the page is
  // drawn.
  PageLook look;
  switch (app.settings_form.settings_page) {
    case SettingsPage::General: general_page(app, out); break;
    case SettingsPage::Daemon: daemon_page(app, out); break;
    case SettingsPage::Machines: machines_page(app); break;
    case SettingsPage::Account:
      // The panel needs a hub to talk to; without one the account page stays empty.
      if (app.hub) sign_in_panel(app.hub, app.account_address);
      break;
  }
}

}  // namespace tolvane::app
