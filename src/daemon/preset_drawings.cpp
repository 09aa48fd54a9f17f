// The companion's six built-in faces: 32x32 drawings in the pixel-art
// text format, each a base sprite, four poses (blink, talk, look, joy) and
// an idle loop that blinks now and then.
#include "daemon/presets.hpp"

namespace tolvane::daemon {

// Holds the built-in faces as constant data and hands out one shared array of them. The array is
// built on the first call and then stays put, with its string views pointing at literals that last
// for the whole run. Other code relies on the order and on the addresses: avatar_restore installs
// element 0, and preset_text finds its stored text by comparing a preset's address with the
// elements here. The drawings are plain source text at this point; presets.cpp parses them and
// writes the canonical form that ends up on disk.
const std::array<AvatarPreset, 6>& avatar_presets() {
  // The strings fill the fields by position, and all are string views, so two swapped ones would
  // still compile. In the drawings x runs from 0 to 31 and `mirror` sends x to 31 - x: the owl's
  // eye at 10.5 reappears at 20.5. One-sided parts such as the fox's tail therefore come after
  // `mirror`. Poses contain no `mirror`, so they paint both eyes themselves. In glyph's loop the
  // blinks are 3400 ms apart and then 4800 + 5200 = 10000 ms, as the last step runs into the
  // first.
  static const std::array<AvatarPreset, 6> presets = {{
      {"glyph", "the prompt itself",
       "A shell prompt given a body — slate terminal slab, cyan `>_` on its screen, two antennae, stubby feet.",
       "a small slate-grey terminal with a glowing cyan prompt on its screen, two antennae and stubby feet, pixel art",
       R"kroml(
kromet 1
size 32x32
palette aurora

draw glyph 32x32
line 10,3 12,7 K
dot 9,2 C
rect 5,8 22x16 K
rect 7,10 18x12 k
rect 8,24 5x3 K
mirror
rect 10,12 2x3 C
rect 20,12 2x3 C
line 11,17 13,18 C
line 13,18 11,19 C
line 15,19 19,19 C
outline k

draw glyph_blink from glyph
rect 10,12 2x3 k
rect 20,12 2x3 k
line 10,14 11,14 C
line 20,14 21,14 C

draw glyph_talk from glyph
rect 15,18 5x3 C

draw glyph_look from glyph
rect 10,12 2x3 k
rect 20,12 2x3 k
rect 11,12 2x3 C
rect 21,12 2x3 C

draw glyph_joy from glyph
rect 10,12 2x3 k
rect 20,12 2x3 k
line 10,13 11,12 C
line 11,12 12,13 C
line 20,13 21,12 C
line 21,12 22,13 C

anim idle loop
step glyph 5200ms
step glyph_blink 110ms
step glyph 3400ms
step glyph_blink 90ms
step glyph 4800ms
)kroml"},
      {"owl", "watchful, warm",
       "A round nut-brown owl with ear tufts, enormous eyes and a cream breast. Sits still and looks at you.",
       "a round brown owl with ear tufts, huge white eyes, a cream breast and orange feet, pixel art",
       R"kroml(
kromet 1
size 32x32
palette aurora

draw owl 32x32
poly 6,4 10,9 5,10 n
ellipse 15.5,17 11,12 N
ellipse 15.5,22 6,6 V
circle 10.5,13 4 W
circle 10.5,13 2 k
poly 15,17 16,17 15.5,20 O
line 11,29 11,30 O
line 13,29 13,30 O
mirror
outline k

draw owl_blink from owl
circle 10.5,13 4 N
circle 20.5,13 4 N
line 7,13 14,13 n
line 17,13 24,13 n

draw owl_talk from owl
rect 15,18 2x2 k

draw owl_look from owl
circle 10.5,13 4 W
circle 20.5,13 4 W
circle 12,13 2 k
circle 22,13 2 k

draw owl_joy from owl
circle 10.5,13 4 N
circle 20.5,13 4 N
line 7,14 10,11 k
line 11,11 14,14 k
line 17,14 20,11 k
line 21,11 24,14 k

anim idle loop
step owl 5200ms
step owl_blink 110ms
step owl 3400ms
step owl_blink 90ms
step owl 4800ms
)kroml"},
      {"fox", "quick and curious",
       "An orange fox with tall ears, a pale muzzle and a tail sweeping up behind it.",
       "an orange fox with tall pointed ears, a cream muzzle and a big bushy tail, pixel art",
       R"kroml(
kromet 1
size 32x32
palette aurora

draw fox 32x32
poly 7,3 12,10 5,12 O
poly 8,6 10,10 7,10 V
ellipse 15.5,14 9,7 O
ellipse 15.5,17 5,4 V
ellipse 15.5,26 7,5 O
ellipse 15.5,27 3,3 V
dot 15,17 k
circle 11.5,13 1 k
mirror
poly 22,30 30,20 28,9 25,21 O on .
poly 28,9 30,14 29,17 V on .
outline k

draw fox_blink from fox
rect 11,12 2x3 O
rect 19,12 2x3 O
line 10,13 13,13 k
line 18,13 21,13 k

draw fox_talk from fox
rect 15,19 2x2 r

draw fox_look from fox
rect 11,12 2x3 O
rect 19,12 2x3 O
rect 12,12 2x2 k
rect 20,12 2x2 k

draw fox_joy from fox
rect 11,12 2x3 O
rect 19,12 2x3 O
line 10,14 11,12 k
line 12,12 13,14 k
line 18,14 19,12 k
line 20,12 21,14 k

anim idle loop
step fox 4700ms
step fox_blink 110ms
step fox 5600ms
step fox_blink 90ms
step fox 3100ms
)kroml"},
      {"wisp", "quiet company",
       "A lilac spirit with a ragged hem and two dark eyes. No feet, no hurry.",
       "a floating lilac ghost with a ragged wavy hem and two large dark eyes, pixel art",
       R"kroml(
kromet 1
size 32x32
palette aurora

draw wisp 32x32
circle 15.5,12 9 L
rect 7,12 18x13 L
poly 7,24 10,24 8,28 L
poly 10,24 14,24 12,29 L
poly 14,24 16,24 15,27 L
ellipse 11.5,13 2,3 k
dot 11,12 W
mirror
outline l

draw wisp_blink from wisp
ellipse 11.5,13 2,3 L
ellipse 19.5,13 2,3 L
line 10,14 13,14 k
line 18,14 21,14 k

draw wisp_talk from wisp
ellipse 15.5,19 1,2 k

draw wisp_look from wisp
ellipse 11.5,13 2,3 L
ellipse 19.5,13 2,3 L
ellipse 12.5,13 2,3 k
ellipse 20.5,13 2,3 k

draw wisp_joy from wisp
ellipse 11.5,13 2,3 L
ellipse 19.5,13 2,3 L
line 10,14 11,12 k
line 12,12 13,14 k
line 18,14 19,12 k
line 20,12 21,14 k

anim idle loop
step wisp 6100ms
step wisp_blink 120ms
step wisp 2900ms
step wisp_blink 90ms
step wisp 4400ms
)kroml"},
      {"crab", "small and pointed",
       "A red crab with raised claws and two stalk eyes. Opinionated about memory safety.",
       "a red crab with two raised claws, stalk eyes and eight legs, pixel art",
       R"kroml(
kromet 1
size 32x32
palette aurora

draw crab 32x32
line 6,20 2,24 r
line 7,22 3,27 r
line 8,24 5,29 r
line 10,25 8,30 r
ellipse 15.5,20 10,6 R
line 7,15 5,9 r
circle 4.5,6 3 R
poly 3,2 6,5 4,6 .
line 12,14 12,9 r
circle 12,8 2 W
dot 12,8 k
mirror
outline k

draw crab_blink from crab
circle 12,8 2 R
circle 19,8 2 R
line 10,8 14,8 k
line 17,8 21,8 k

draw crab_talk from crab
rect 14,21 4x2 k

draw crab_look from crab
dot 12,8 W
dot 19,8 W
dot 13,8 k
dot 20,8 k

draw crab_joy from crab
circle 12,8 2 R
circle 19,8 2 R
line 10,9 12,7 k
line 12,7 14,9 k
line 17,9 19,7 k
line 19,7 21,9 k

anim idle loop
step crab 5600ms
step crab_blink 110ms
step crab 4100ms
step crab_blink 90ms
step crab 3700ms
)kroml"},
      {"core", "no face, all attention",
       "A dark compute core with a jade ring where a face would be, and sparks at its corners.",
       "a dark grey floating cube with a glowing jade ring in its centre and small green sparks around it, pixel art",
       R"kroml(
kromet 1
size 32x32
palette aurora

draw core 32x32
rect 7,7 18x18 K
rect 8,8 16x16 k
circle 15.5,15.5 5 J
circle 15.5,15.5 3 k
dot 4,4 G
dot 27,4 G
dot 4,27 G
dot 27,27 G
dot 3,5 g
dot 28,26 g
outline k

draw core_blink from core
circle 15.5,15.5 5 j
circle 15.5,15.5 3 k

draw core_talk from core
circle 15.5,15.5 1 J

draw core_look from core
circle 15.5,15.5 5 k
circle 17,15.5 5 J
circle 17,15.5 3 k

draw core_joy from core
line 2,4 6,4 G
line 4,2 4,6 G
line 25,4 29,4 G
line 27,2 27,6 G
line 2,27 6,27 G
line 4,25 4,29 G
line 25,27 29,27 G
line 27,25 27,29 G

anim idle loop
step core 6400ms
step core_blink 120ms
step core 3800ms
step core_blink 90ms
step core 5200ms
)kroml"},
  }};
  // Returned by reference, so every caller sees the same elements; a copied preset has another
  // address and preset_text would parse it anew on each call. Changing a drawing so that its
  // canonical text differs means that files installed earlier no longer match, and
  // current_avatar_preset then reports none for them. The size 6 is repeated in the store inside
  // preset_text, which is read with the same indices as this array, so the two sizes must change
  // together. With fewer entries than the size, the rest would be presets with empty names and
  // texts.
  return presets;
}

}  // namespace tolvane::daemon
