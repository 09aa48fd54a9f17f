// The font files vesk text uses, read into the program when it is built so
// that every run draws the same pixels whatever fonts the computer has:
// a light sans face first, then a symbol and emoji face, then a monospace
// face. The paths come from the build (the Debian font packages).
#include "text/font_set.hpp"

__asm__(".section .rodata.tolvane_vesk_fonts,\"a\",@progbits\n"
        ".balign 16\n"
        ".global tolvane_vesk_font_sans\n.hidden tolvane_vesk_font_sans\n"
        "tolvane_vesk_font_sans:\n"
        ".incbin \"" TOLVANE_VESK_FONT_SANS "\"\n"
        ".global tolvane_vesk_font_sans_end\n.hidden tolvane_vesk_font_sans_end\n"
        "tolvane_vesk_font_sans_end:\n"
        ".balign 16\n"
        ".global tolvane_vesk_font_symbols\n.hidden tolvane_vesk_font_symbols\n"
        "tolvane_vesk_font_symbols:\n"
        ".incbin \"" TOLVANE_VESK_FONT_SYMBOLS "\"\n"
        ".global tolvane_vesk_font_symbols_end\n.hidden tolvane_vesk_font_symbols_end\n"
        "tolvane_vesk_font_symbols_end:\n"
        ".balign 16\n"
        ".global tolvane_vesk_font_mono\n.hidden tolvane_vesk_font_mono\n"
        "tolvane_vesk_font_mono:\n"
        ".incbin \"" TOLVANE_VESK_FONT_MONO "\"\n"
        ".global tolvane_vesk_font_mono_end\n.hidden tolvane_vesk_font_mono_end\n"
        "tolvane_vesk_font_mono_end:\n"
        ".previous\n");

extern "C" {
extern const uint8_t tolvane_vesk_font_sans[], tolvane_vesk_font_sans_end[];
extern const uint8_t tolvane_vesk_font_symbols[], tolvane_vesk_font_symbols_end[];
extern const uint8_t tolvane_vesk_font_mono[], tolvane_vesk_font_mono_end[];
}

namespace vesk {

std::vector<EmbeddedFont> embedded_fonts() {
  return {
      EmbeddedFont{tolvane_vesk_font_sans, static_cast<size_t>(tolvane_vesk_font_sans_end - tolvane_vesk_font_sans)},
      EmbeddedFont{tolvane_vesk_font_symbols,
                   static_cast<size_t>(tolvane_vesk_font_symbols_end - tolvane_vesk_font_symbols)},
      EmbeddedFont{tolvane_vesk_font_mono, static_cast<size_t>(tolvane_vesk_font_mono_end - tolvane_vesk_font_mono)},
  };
}

}  // namespace vesk
