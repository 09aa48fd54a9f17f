/*
 * Stands in for the host on both sides, so that a vesk can run inside a plain test program. The
 * test drives it through event, frame, click and key, which call the vesk's oa_ functions. The
 * vesk calls back into the host_ functions, which note what it did in the one shared `fake` or
 * answer from the values set there. Nothing happens by itself: replies, messages and the passing
 * of time come from the test, and a drawing can be checked once a frame has run.
 */
#include "fake_host.hpp"

#include <cstring>

// Shared by every test in the program, so each fixture resets it first. The vesk's own state isn't
// held here, which is why a reset is followed by another oa_init.
FakeHost fake;

bool FakeHost::drew(const std::string& part) const {
  for (const auto& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

void FakeHost::event(int kind, int id, bool ok, const std::string& payload) {
  // The vesk provides the memory, and the payload must be in place before oa_event passes on its
  // address. No terminator is added; the length goes along instead.
  gaddr at = oa_alloc(static_cast<int32_t>(payload.size()));
  std::memcpy(reinterpret_cast<void*>(at), payload.data(), payload.size());
  oa_event(kind, id, ok ? 1 : 0, at, static_cast<int32_t>(payload.size()));
}

void FakeHost::frame() {
  // Cleared first, so the checks see the latest frame alone. Input or an event sent after it shows
  // up in the texts only with the next frame.
  draws.clear();
  texts.clear();
  oa_frame(0);
}

void FakeHost::click(float x, float y) {
  oa_pointer(2, x, y, -1);
  oa_pointer(0, x, y, 0);
  oa_pointer(1, x, y, 0);
}

void FakeHost::key(int code) {
  oa_key(code, 0);
  oa_key(code, 1);
}

namespace {
// Texts arrive with a length and need no terminator. A length of zero or less gives an empty
// string without reading p.
std::string text_of(const char* p, int n) { return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string(); }
void record(const std::string& line) { fake.draws.push_back(line); }

// The buffer protocol of the host: the length copied, or -length when the
// buffer is smaller.
int32_t answer(const std::string& bytes, char* out, int cap) {
  // Nothing is copied when it doesn't fit: six bytes into a buffer of four return -6, which tells
  // the caller the size to come back with. An exact fit is copied.
  if (static_cast<int>(bytes.size()) > cap) return -static_cast<int32_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<int32_t>(bytes.size());
}
}  // namespace

extern "C" {

void host_log(const char* text, int len) { fake.logs.push_back(text_of(text, len)); }
void host_clear(float, float, float) { record("clear"); }
void host_set_fill(float, float, float, float) {}
void host_set_stroke(float, float, float, float) {}
void host_set_line_width(float) {}
void host_set_font(float size) { fake.font_size = size; }
void host_fill_rect(float x, float y, float w, float h) {
  record("fill_rect " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h));
}
void host_stroke_rect(float, float, float, float) { record("stroke_rect"); }
void host_fill_circle(float, float, float) { record("fill_circle"); }
void host_stroke_circle(float, float, float) { record("stroke_circle"); }
// Path steps leave no trace in the draws; the stroke or fill that ends a path does.
void host_begin_path(void) {}
void host_move_to(float, float) {}
void host_line_to(float, float) {}
void host_close_path(void) {}
void host_stroke(void) { record("stroke"); }
void host_fill(void) { record("fill"); }
void host_fill_text(const char* text, int len, float x, float y) {
  // Kept twice: the bare text for drew(), and a line with its place, cut to whole units, among the
  // other drawing calls.
  fake.texts.push_back(text_of(text, len));
  record("text " + text_of(text, len) + " @" + std::to_string(int(x)) + "," + std::to_string(int(y)));
}
// Every character the same width: half the font size unless a test says.
double host_measure_text(const char* text, int len) {
  // Counts characters rather than bytes, so an accented letter is as wide as a plain one. Ten
  // characters at size 14 measure 10 * 14 * 0.5 = 70.
  return utf8_count(text, len) * fake.font_size * fake.width_per_size;
}
void host_play_tone(float hz, float, int32_t, float) { record("tone " + std::to_string(static_cast<int>(hz))); }
void host_kv_set(const char* key, int key_len, const char* value, int value_len) {
  fake.kv[text_of(key, key_len)] = text_of(value, value_len);
}
void host_kv_del(const char* key, int key_len) { fake.kv.erase(text_of(key, key_len)); }
int32_t host_kv_get(const char* key, int key_len, char* out, int cap) {
  auto found = fake.kv.find(text_of(key, key_len));
  // A missing key gives -1, while a key with an empty value gives 0.
  if (found == fake.kv.end()) return -1;
  return answer(found->second, out, cap);
}
int32_t host_kv_keys(const char* prefix, int prefix_len, char* out, int cap) {
  const std::string p = text_of(prefix, prefix_len);
  std::string list;
  // The map is sorted, so keys with the same prefix lie together: the walk starts at the first and
  // stops at the first key without it. The list comes out in key order, with no line break at the
  // end.
  for (auto it = fake.kv.lower_bound(p); it != fake.kv.end() && it->first.starts_with(p); ++it) {
    if (!list.empty()) list += '\n';
    list += it->first;
  }
  return answer(list, out, cap);
}
int32_t host_host_call(const char* name, int name_len, const char* payload, int payload_len) {
  if (fake.refuse_calls) return -1;
  // Calls and prompts draw from the same counter, so an id belongs to one or the other until the
  // next reset.
  const int id = fake.next_id++;
  fake.calls.push_back({id, text_of(name, name_len), text_of(payload, payload_len)});
  return id;
}
int32_t host_realtime_subscribe(const char* topic, int topic_len) {
  fake.subscribed.push_back(text_of(topic, topic_len));
  // Numbers run from 1 in the order of subscribing, and a test uses them as the id of a message
  // event.
  return static_cast<int32_t>(fake.subscribed.size());
}
void host_realtime_publish(const char* topic, int topic_len, const char* msg, int msg_len) {
  // The message is noted but not sent back to the vesk; a test that wants it delivered has to send
  // the event itself.
  fake.published.push_back({text_of(topic, topic_len), text_of(msg, msg_len)});
}
int32_t host_text_prompt(const char* first, int first_len, const char* second, int second_len) {
  if (fake.refuse_prompts) return 0;
  const int id = fake.next_id++;
  fake.prompts.push_back({id, text_of(first, first_len), text_of(second, second_len)});
  return id;
}
void host_open_url(const char*, int) {}
double host_random(void) {
  // The value is returned before the step is added: from 0.25 with a step of 0.5 the draws are
  // 0.25, 0.75, 0.25.
  const double r = fake.random;
  fake.random += fake.random_step;
  if (fake.random >= 1) fake.random -= 1;
  return r;
}
// The two clocks are separate: moving `now` leaves the date in `epoch` where it was.
double host_now_ms(void) { return fake.now; }
double host_epoch_ms(void) { return fake.epoch; }

}  // extern "C"
