// The companion tab's per-frame decisions.
#include "daemon/daemon_view.hpp"

#include "base/text.hpp"
#include "daemon/actions.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>

namespace tolvane::daemon {

// Turns the companion's shared state into what its tab shows in one frame. A caller takes one
// snapshot, then passes it to daemon_view_sync and daemon_status_line, so both judge the same
// moment without holding the lock. The face takes a separate path: face_view_glyph reads the live
// handle to choose a face, and face_view_step keeps that face's clock in the view and picks the
// frame. Where the picture changes with time alone, the result also says when to repaint. The
// remaining functions turn plain values into words, sizes and rows.
StatusSnapshot status_snapshot(DaemonShared& shared) {
  std::lock_guard lock(shared.mutex);
  StatusSnapshot snapshot;
  snapshot.chat.assign(shared.chat.begin(), shared.chat.end());
  snapshot.face_state = shared.face_state;
  snapshot.brain_error = shared.brain_error;
  snapshot.persona_revision = shared.persona_revision_seen;
  snapshot.persona_name = shared.persona_name;
  snapshot.brain_label = shared.brain_label;
  snapshot.gate_label = shared.gate_label;
  snapshot.activity = shared.activity;
  snapshot.activity_detail = shared.activity_detail;
  return snapshot;
}

// The state byte is the index, so this order has to agree with face_status_label and with the
// tests for 1, 2 and 3 in daemon_status_line.
std::string_view face_state_word(std::uint8_t state) {
  static constexpr std::array<std::string_view, 4> words{"idle", "thinking", "watching", "explaining"};
  return state < words.size() ? words[state] : words[0];
}

// Changes are recorded in the view even when it has no handle, so each is acted on once and not
// repeated every frame.
bool daemon_view_sync(DaemonState& view, const StatusSnapshot& snapshot, std::chrono::steady_clock::time_point now) {
  if (snapshot.persona_revision != view.revision_seen) {
    view.revision_seen = snapshot.persona_revision;
    // A view starts at revision 0, so the first snapshot with revision 5, say, also flashes.
    // Another change during a flash restarts it.
    if (view.revision_seen != 0) view.flash_at = now;
    if (view.handle) daemon_set_activity(*view.handle, face_state_word(snapshot.face_state));
  }
  if (snapshot.face_state != view.face_state_seen) {
    view.face_state_seen = snapshot.face_state;
    if (view.handle) daemon_set_activity(*view.handle, face_state_word(snapshot.face_state));
  }
  if (!view.flash_at) return false;
  // A clock that reads earlier than the start still counts as inside it.
  if (now < *view.flash_at || now - *view.flash_at < persona_flash) return true;
  // With a change at 0 ms the flash is on at 899 ms and off at 900 ms. Clearing the start lets
  // later frames leave early.
  view.flash_at.reset();
  return false;
}

// In the stacked layout a width of 400 gives a face of 240, 200 gives 200, and 80 gives 120, which
// is wider than the row itself.
FaceRow face_row_layout(float width) {
  if (width >= 520.0f) return {true, 150.0f};
  return {false, std::clamp(width, 120.0f, 240.0f)};
}

namespace {

// Every letter of the name in one case, by a locale of its own, so the
// program's locale never changes the casing.
std::string case_mapped(std::string_view name, bool upper) {
  // Created once, on first use, and kept for the life of the program. It is null when the system
  // lacks this locale, and then only ASCII letters change case.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(name.size());
  // Goes by code point, not by byte, so multi-byte letters stay whole. Each one maps to exactly
  // one other: a letter whose upper case needs two characters is not expanded. The loop relies on
  // the decoder reporting a length of at least 1.
  for (std::size_t at = 0; at < name.size();) {
    const base::Utf8Char c = base::decode_utf8(name, at);
    at += c.length;
    const auto point = static_cast<wint_t>(c.code_point);
    wint_t mapped = point;
    // std::toupper and std::tolower are defined only for unsigned char values and EOF, so the
    // fallback leaves anything from 0x80 up unchanged.
    if (utf8) mapped = upper ? towupper_l(point, utf8) : towlower_l(point, utf8);
    else if (c.code_point < 0x80) mapped = static_cast<wint_t>(upper ? std::toupper(static_cast<int>(point))
                                                                    : std::tolower(static_cast<int>(point)));
    base::append_utf8(out, static_cast<char32_t>(mapped));
  }
  return out;
}

// The size is fixed by hand. Removing a phrase without lowering it leaves an empty entry at the
// end, which would show as a blank status line.
constexpr std::array<std::string_view, 30> idle_phrases{
    "gills humming, idle threads warm",
    "watching the buffer, not the clock",
    "stay caffeinated, stay curious",
    "every pipeline is a love letter to your past self",
    "your shell is listening, even when I'm not",
    "the bug you can describe out loud is half-fixed",
    "small commits, fewer tears",
    "rest is a feature, not a bug",
    "the cursor blinks. so do I.",
    "ssh-ing in is just a long handshake",
    "every greppable thought is a saved memory",
    "don't fight the linter. negotiate.",
    "axolotls regenerate. so do drafts.",
    "no panic logs is a kind of love",
    "yes, your nine open tabs are also valid",
    "if it compiles, kiss the keyboard",
    "remember to look away from the screen sometimes",
    "the warning isn't yelling — it's whispering",
    "production is just dev with worse manners",
    "a fresh shell is a fresh chance",
    "your future self is reading your variable names",
    "tests aren't homework, they're armor",
    "deep breath, then `git status`",
    "the daemon dreams of electric sheep",
    "every refactor is a small reincarnation",
    "neon doesn't fix race conditions, but it helps",
    "sometimes the answer is `restart it`",
    "merge with intention. branch with abandon.",
    "you don't owe the prompt a sentence",
    "the gills go pink when we ship",
};

// A proposal older than this no longer speaks for the status line.
constexpr std::chrono::seconds proposal_recent{90};
// How often the idle phrase moves on.
constexpr std::chrono::seconds idle_phrase_period{18};
// Sooner repaints than this are not asked for.
constexpr std::chrono::milliseconds shortest_repaint{8};

}  // namespace

std::string lower_name(std::string_view name) { return case_mapped(name, false); }
std::string upper_name(std::string_view name) { return case_mapped(name, true); }

// Differs from lower_name beyond ASCII: an "É" stays as it is here. The lower-casing is done after
// the lock is released.
std::string companion_name_lower(DaemonShared& shared) {
  std::string name;
  {
    std::lock_guard lock(shared.mutex);
    name = shared.persona_name;
  }
  return text::ascii_lower(name);
}

std::string_view face_status_label(std::uint8_t state) {
  static constexpr std::array<std::string_view, 4> labels{"STANDBY", "PROCESSING", "ONLINE", "TRANSMIT"};
  return state < labels.size() ? labels[state] : labels[0];
}

std::string face_title(std::string_view name, std::uint8_t state) {
  return fmt::format("{} // {}", upper_name(name), face_status_label(state));
}

// Lays the frames end to end on a time line and finds the one covering `elapsed`. With a looping
// face of 100, 200 and 50 ms the total is 350: at 400 ms, t is 50, so frame 0 shows and the next
// change is due in 50 ms. The same face without looping rests on frame 2 from 350 ms on and asks
// for no repaint.
GlyphFramePick glyph_frame_pick(const GlyphFace& face, std::chrono::milliseconds elapsed) {
  GlyphFramePick pick;
  if (face.frames.empty()) return pick;
  std::vector<std::uint64_t> spans(face.frames.size());
  std::uint64_t total = 0;
  for (std::size_t n = 0; n < spans.size(); ++n) {
    // Frames beyond the list of durations take the default; surplus durations are ignored.
    const std::uint32_t own = n < face.durations.size() ? face.durations[n] : face.default_duration;
    // A zero duration counts as 1 ms, so each frame has a place on the time line and the modulo
    // below never divides by zero.
    spans[n] = std::max<std::uint32_t>(own, 1);
    total += spans[n];
  }
  total = std::max<std::uint64_t>(total, 1);
  const auto e = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
  if (!face.looping && e >= total) {
    pick.frame = spans.size() - 1;
    return pick;
  }
  const std::uint64_t t = face.looping ? e % total : e;
  std::uint64_t end = 0;
  std::size_t frame = 0;
  for (; frame < spans.size(); ++frame) {
    end += spans[frame];
    // Strictly greater, so a time exactly on a boundary belongs to the next frame: at 100 ms a
    // first frame of 100 ms is over. As t is below the total, the loop always stops at a valid
    // frame.
    if (end > t) break;
  }
  pick.frame = frame;
  if (face.looping && spans.size() == 1) return pick;
  const auto left = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(end - t));
  // 3 ms left becomes 8, while 9 ms stays 9.
  pick.repaint_after = left < std::chrono::milliseconds(9) ? shortest_repaint : left;
  return pick;
}

// The two locks are taken one after the other and never together, so they impose no order on each
// other.
const GlyphFace& face_view_glyph(DaemonHandle& handle, std::chrono::steady_clock::time_point now) {
  if (handle.slots) {
    std::lock_guard lock(handle.slots->mutex);
    auto& pose = handle.slots->pose;
    // A deadline equal to `now` has passed. A pose whose word has no face stays stored until then,
    // while the activity chooses the face.
    if (pose && pose->second <= now) pose.reset();
    if (pose)
      if (const GlyphFace* face = glyph_face_exact(pose->first)) return *face;
  }
  std::string activity;
  if (handle.shared) {
    std::lock_guard lock(handle.shared->mutex);
    activity = handle.shared->activity;
  }
  return glyph_face_for_state(activity);
}

GlyphFramePick face_view_step(DaemonState& view, const GlyphFace& face, std::chrono::steady_clock::time_point now) {
  // Faces are told apart by address, and the pointer is kept between frames, so a face must stay
  // in place for as long as a view may hold it. Returning to an earlier face starts it again from
  // its first frame.
  if (view.current_face != &face) {
    view.current_face = &face;
    view.face_clock = now;
  }
  const auto elapsed = now > view.face_clock
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(now - view.face_clock)
                           : std::chrono::milliseconds(0);
  return glyph_frame_pick(face, elapsed);
}

// Proposals come before the face state, so a recent unanswered one shows even while the companion
// is thinking.
StatusLine daemon_status_line(const StatusSnapshot& snapshot, std::chrono::system_clock::time_point now) {
  // Newest first, so the latest open proposal wins.
  for (auto line = snapshot.chat.rbegin(); line != snapshot.chat.rend(); ++line) {
    if (line->speaker != ChatSpeaker::Daemon || line->resolved) continue;
    std::vector<std::string> labels;
    // Only buttons that carry a call count. A line with nothing but a dismiss button is passed
    // over.
    for (const auto& action : line->actions)
      if (action->kind != ActionKind::Dismiss && action->call) labels.push_back(action->label);
    if (labels.empty()) continue;
    // At exactly 90 seconds the proposal is too old. The search goes on, since lines are judged by
    // their own time and not by position.
    if (now - line->at >= proposal_recent) continue;
    std::string text = "→ ";
    for (std::size_t n = 0; n < labels.size(); ++n) text += (n ? " · " : "") + labels[n];
    return {std::move(text), "◆", StatusTone::Amber, std::nullopt};
  }
  if (snapshot.face_state == 1) return {"thinking…", "◌", StatusTone::Amber, std::nullopt};
  if (snapshot.face_state == 2) return {"listening", "●", StatusTone::Cyan, std::nullopt};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The 18 has to equal idle_phrase_period, or the requested repaint and the change of phrase
  // drift apart. At 3600 seconds the term is 200; with revision 2 and 5 chat lines the index is
  // 207, which picks phrase 27. A new line or revision therefore moves the phrase too.
  const std::uint64_t clock_term = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) / 18 : 0;
  const std::uint64_t index = snapshot.persona_revision + snapshot.chat.size() + clock_term;
  // State 3 has no text of its own; it shows an idle phrase in the bright tone.
  return {std::string(idle_phrase(index)), "◦", snapshot.face_state == 3 ? StatusTone::Bright : StatusTone::Muted,
          idle_phrase_period};
}

std::string_view idle_phrase(std::uint64_t index) { return idle_phrases[index % idle_phrases.size()]; }

SpriteVariants sprite_variants(const std::vector<SpriteSize>& sprites, std::string_view base) {
  SpriteVariants variants{std::string(base)};
  const auto found = std::find_if(sprites.begin(), sprites.end(), [&](const SpriteSize& s) { return s.name == base; });
  // Without the base there is no size to compare with, so the flags stay false even if sprites
  // with matching suffixes exist.
  if (found == sprites.end()) return variants;
  auto has = [&](std::string_view suffix) {
    const std::string name = fmt::format("{}_{}", base, suffix);
    // For a 16×16 base "fox", a 16×16 "fox_blink" counts and a 32×32 "fox_talk" does not.
    return std::any_of(sprites.begin(), sprites.end(), [&](const SpriteSize& s) {
      return s.name == name && s.width == found->width && s.height == found->height;
    });
  };
  variants.blink = has("blink");
  variants.talk = has("talk");
  variants.look = has("look");
  variants.joy = has("joy");
  return variants;
}

// The hint covers both positions of the switch, so it does not depend on `ambient_enabled`. One
// call costing 0.5 against a budget of 2 reads "$0.50 of $2.00 today · 1 call".
BudgetRow budget_row(bool ambient_enabled, const BudgetTally& tally, double daily_cost_budget_usd) {
  BudgetRow row;
  row.ambient = ambient_enabled ? "ambient on" : "on request only";
  row.ambient_hint = "On, it watches what's happening and checks in without being asked. Off, it only answers what "
                     "you type. Settings → daemon → on its own.";
  row.figures = fmt::format("${:.2f} of ${:.2f} today · {} call{}", tally.spent_usd, daily_cost_budget_usd, tally.calls,
                            tally.calls == 1 ? "" : "s");
  return row;
}

std::string_view mood_phrase(const PersonalityVector& t) {
  // The first rule that holds names the mood; strong feelings before
  // temperament, and a steady middle when nothing stands out.
  if (t.frustration >= 0.7f && t.urgency >= 0.7f) return "frayed, ready to flag";
  // Reached only when urgency is below 0.7. A rule for two traits has to stand before the rules
  // for either one, or it could not be reached; the same holds for focus with curiosity below.
  if (t.frustration >= 0.7f) return "irritated, keeping it short";
  if (t.urgency >= 0.7f) return "keyed up, moving fast";
  if (t.confidence <= 0.3f) return "unsure, double-checking";
  if (t.focus >= 0.7f && t.curious >= 0.7f) return "locked in and curious";
  if (t.focus >= 0.7f) return "locked in";
  if (t.playful >= 0.7f) return "playful, loose";
  if (t.curious >= 0.7f) return "curious, poking around";
  if (t.blunt >= 0.7f) return "blunt, no padding";
  return "steady";
}

std::string mood_row(std::string_view phrase, bool changed) {
  return fmt::format("feels: {}{}", changed ? "✦ " : "", phrase);
}

}  // namespace tolvane::daemon
