// A fake host for the guest sources built natively: a key-value map, a
// message bus, a clock the test moves, and every drawing call recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

extern "C" {
#include "vesk.h"
}

struct FakeHost {
  std::map<std::string, std::string> kv;
  struct Message {
    std::string topic, text;
  };
  std::vector<Message> published;
  std::vector<std::string> subscribed;
  double now = 10000;
  double epoch = 1760000000000.0;
  double random = 0.25;
  double random_step = 0;  // added after each draw, wrapping below 1
  float font_size = 14;
  double width_per_size = 0.5;  // a character's width per unit of font size
  std::vector<std::string> draws;  // one line per drawing call
  std::vector<std::string> texts;  // the texts drawn, in order
  std::vector<std::string> logs;
  struct Prompt {
    int id;
    std::string label, initial;
  };
  std::vector<Prompt> prompts;
  bool refuse_prompts = false;
  struct Call {
    int id;
    std::string verb, args;
  };
  std::vector<Call> calls;
  bool refuse_calls = false;
  int next_id = 1;

  void reset() { *this = FakeHost{}; }
  // True when some drawn text contains `part`.
  bool drew(const std::string& part) const;
  // The payload copied into the vesk's scratch buffer, as the host does.
  void event(int kind, int id, bool ok, const std::string& payload);
  void frame();
  void click(float x, float y);
  void key(int code);
};

extern FakeHost fake;
