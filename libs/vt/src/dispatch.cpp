// The one place that maps control functions to screen operations. Each row:
// private marker, intermediate, final byte, operation, mnemonic. Sequences
// not listed are consumed by the parser and ignored.
#include "screen.hpp"

namespace vt {
namespace {

using Op = void (Screen::*)(const Sequence&);

// One table row. The first three fields form the lookup key and op is the Screen member to run, so
// adding a control function means adding a row here and an operation with the Op signature.
struct Entry {
  // 0 stands for no private marker, so CSI J and CSI ? J are separate rows even though both run
  // op_ed.
  std::uint8_t marker;
  // 0 stands for no intermediate byte. The key holds room for one, which is why find() turns away
  // longer sequences.
  std::uint8_t intermediate;
  std::uint8_t final;
  Op op;
  const char* mnemonic;
};

// SGR first: it is by far the most frequent sequence.
constexpr Entry kCsi[] = {
    {0, 0, 'm', &Screen::op_sgr, "SGR select graphic rendition"},
    {0, 0, 'H', &Screen::op_cup, "CUP cursor position"},
    {0, 0, 'K', &Screen::op_el, "EL erase in line"},
    {0, 0, 'J', &Screen::op_ed, "ED erase in display"},
    {0, 0, 'A', &Screen::op_cuu, "CUU cursor up"},
    {0, 0, 'B', &Screen::op_cud, "CUD cursor down"},
    {0, 0, 'C', &Screen::op_cuf, "CUF cursor forward"},
    {0, 0, 'D', &Screen::op_cub, "CUB cursor backward"},
    {0, 0, 'E', &Screen::op_cnl, "CNL cursor next line"},
    {0, 0, 'F', &Screen::op_cpl, "CPL cursor previous line"},
    {0, 0, 'G', &Screen::op_cha, "CHA cursor character absolute"},
    {0, 0, '`', &Screen::op_cha, "HPA character position absolute"},
    {0, 0, 'a', &Screen::op_hpr, "HPR character position relative"},
    {0, 0, 'd', &Screen::op_vpa, "VPA line position absolute"},
    {0, 0, 'e', &Screen::op_vpr, "VPR line position relative"},
    {0, 0, 'f', &Screen::op_cup, "HVP horizontal and vertical position"},
    {0, 0, 'I', &Screen::op_cht, "CHT cursor forward tabulation"},
    {0, 0, 'Z', &Screen::op_cbt, "CBT cursor backward tabulation"},
    {0, 0, 'g', &Screen::op_tbc, "TBC tabulation clear"},
    {0, 0, '@', &Screen::op_ich, "ICH insert character"},
    {0, 0, 'P', &Screen::op_dch, "DCH delete character"},
    {0, 0, 'X', &Screen::op_ech, "ECH erase character"},
    {0, 0, 'L', &Screen::op_il, "IL insert line"},
    {0, 0, 'M', &Screen::op_dl, "DL delete line"},
    {0, 0, 'S', &Screen::op_su, "SU scroll up"},
    {0, 0, 'T', &Screen::op_sd, "SD scroll down"},
    {0, 0, 'b', &Screen::op_rep, "REP repeat preceding character"},
    {0, 0, 'r', &Screen::op_decstbm, "DECSTBM set top and bottom margins"},
    {0, 0, 's', &Screen::op_decsc, "SCOSC save cursor"},
    {0, 0, 'u', &Screen::op_decrc, "SCORC restore cursor"},
    {0, 0, 'h', &Screen::op_sm, "SM set mode"},
    {0, 0, 'l', &Screen::op_rm, "RM reset mode"},
    {'?', 0, 'h', &Screen::op_decset, "DECSET private mode set"},
    {'?', 0, 'l', &Screen::op_decrst, "DECRST private mode reset"},
    {'?', 0, 'J', &Screen::op_ed, "DECSED selective erase in display"},
    {'?', 0, 'K', &Screen::op_el, "DECSEL selective erase in line"},
    {0, 0, 'c', &Screen::op_da1, "DA1 primary device attributes"},
    {'>', 0, 'c', &Screen::op_da2, "DA2 secondary device attributes"},
    {0, 0, 'n', &Screen::op_dsr, "DSR device status report"},
    {'?', 0, 'n', &Screen::op_decdsr, "DECDSR DEC device status report"},
    {0, 0, 't', &Screen::op_window_ops, "XTWINOPS window size reports"},
    {0, ' ', 'q', &Screen::op_decscusr, "DECSCUSR set cursor style"},
    {0, '!', 'p', &Screen::op_decstr, "DECSTR soft terminal reset"},
};

// Kept apart from kCsi because the same final byte means different things in the two forms: H is
// cursor position after CSI but sets a tab stop after ESC. The rows ending in 0 and B share one
// operation per character set slot, so that operation can tell them apart only by the sequence it
// is given.
constexpr Entry kEsc[] = {
    {0, 0, '7', &Screen::op_decsc, "DECSC save cursor"},
    {0, 0, '8', &Screen::op_decrc, "DECRC restore cursor"},
    {0, 0, 'D', &Screen::op_ind, "IND index"},
    {0, 0, 'E', &Screen::op_nel, "NEL next line"},
    {0, 0, 'H', &Screen::op_hts, "HTS horizontal tab set"},
    {0, 0, 'M', &Screen::op_ri, "RI reverse index"},
    {0, 0, 'c', &Screen::op_ris, "RIS reset to initial state"},
    {0, 0, '=', &Screen::op_deckpam, "DECKPAM keypad application mode"},
    {0, 0, '>', &Screen::op_deckpnm, "DECKPNM keypad numeric mode"},
    {0, '(', '0', &Screen::op_designate_g0, "SCS G0 DEC special graphics"},
    {0, '(', 'B', &Screen::op_designate_g0, "SCS G0 ASCII"},
    {0, ')', '0', &Screen::op_designate_g1, "SCS G1 DEC special graphics"},
    {0, ')', 'B', &Screen::op_designate_g1, "SCS G1 ASCII"},
    {0, '#', '8', &Screen::op_decaln, "DECALN screen alignment pattern"},
};

// Linear search shared by both tables, with N deduced from the array. No key occurs twice within a
// table, so row order affects only the search time and never the result. Returns nullptr when
// nothing matches.
template <std::size_t N>
Op find(const Entry (&table)[N], const Sequence& seq) {
  // Without this, a sequence with several intermediates could match on a single one of them and
  // run the wrong operation.
  if (seq.intermediate_count > 1) return nullptr;
  const std::uint8_t inter = seq.intermediate();
  for (const Entry& e : table) {
    // All three parts must agree. ESC 8 has intermediate 0 and restores the cursor, while ESC # 8
    // has the same final byte but draws the alignment pattern.
    if (e.final == seq.final && e.marker == seq.marker && e.intermediate == inter) return e.op;
  }
  return nullptr;
}

}  // namespace

// Parameters take no part in the lookup: CSI ? 25 h is found by '?' and 'h' alone, and op_decset
// receives the whole sequence to read the 25 from. A null result runs nothing, so unlisted
// sequences leave the screen as it was.
void Screen::csi_dispatch(const Sequence& seq) {
  if (const Op op = find(kCsi, seq)) (this->*op)(seq);
}

// Same lookup for escape sequences without CSI, against their own table.
void Screen::esc_dispatch(const Sequence& seq) {
  if (const Op op = find(kEsc, seq)) (this->*op)(seq);
}

// C0 controls; the rest of 0x00..0x1F is ignored.
void Screen::execute(std::uint8_t control) {
  switch (control) {
    case 0x07:  // BEL
      event(EventKind::Bell, {});
      break;
    case 0x08:  // BS
      backspace();
      break;
    case 0x09:  // HT
      tab_forward(1);
      break;
    // VT and FF deliberately fall through to the line feed action.
    case 0x0A:  // LF
    case 0x0B:  // VT
    case 0x0C:  // FF
      linefeed();
      break;
    case 0x0D:  // CR
      carriage_return();
      break;
    // SO and SI only switch which of the two sets is active; what each set contains is designated
    // separately by the ESC ( and ESC ) rows above.
    case 0x0E:  // SO: G1 into GL
      gl_ = 1;
      break;
    case 0x0F:  // SI: G0 into GL
      gl_ = 0;
      break;
    default:
      break;
  }
}

}  // namespace vt
