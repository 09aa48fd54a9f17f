// Transform words of step lines.
#include "kromet/transform.hpp"

#include "kromet/palette.hpp"
#include "kromet/text.hpp"
#include <base/utf8.hpp>

namespace kromet {

namespace {

// Takes the first code point and ignores the rest, so "kx" gives k. Empty text gives no key.
std::optional<std::int32_t> first_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return static_cast<std::int32_t>(base::decode_utf8(text, 0).code_point);
}

}  // namespace

// Accepts several spellings for each op and returns nullopt for a word it cannot read. The name is
// lowercased but the argument is not, because in swap, tint and outline it holds colour keys,
// where case counts.
std::optional<FrameOp> parse_transform(std::string_view word) {
  word = trim(word);
  if (word.empty()) return std::nullopt;
  const std::size_t eq = word.find('=');
  // Without "=", eq is npos and substr takes the whole word, so a bare "dim" works too.
  const std::string name = ascii_lower(trim(word.substr(0, eq)));
  const std::string_view arg = eq == std::string_view::npos ? std::string_view{} : trim(word.substr(eq + 1));
  FrameOp op;
  if (name == "flip" || name == "mirror") {
    op.kind = FrameOpKind::Flip;
    const std::string a = ascii_lower(arg);
    if (a == "h" || a == "x" || a == "horizontal") {
      op.arg = 0;
    } else if (a == "v" || a == "y" || a == "vertical") {
      op.arg = 1;
    } else if (a == "hv" || a == "both") {
      op.arg = 2;
    } else {
      return std::nullopt;
    }
    return op;
  }
  if (name == "rot" || name == "turn" || name == "rotate") {
    op.kind = FrameOpKind::Rot;
    // The "deg" suffix is stripped as often as it occurs, so "90degdeg" reads as 90. The match is
    // case-sensitive, and "90DEG" is refused.
    std::string_view a = arg;
    while (a.ends_with("deg")) a.remove_suffix(3);
    if (a == "90") {
      op.arg = 0;
    } else if (a == "180") {
      op.arg = 1;
    } else if (a == "270" || a == "-90") {
      op.arg = 2;
    } else {
      return std::nullopt;
    }
    return op;
  }
  if (name == "move" || name == "shift" || name == "offset") {
    const std::size_t comma = arg.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto x = parse_i32(trim(arg.substr(0, comma)));
    // Everything after the first comma must be one number, so "1,2,3" fails on "2,3".
    const auto y = parse_i32(trim(arg.substr(comma + 1)));
    if (!x || !y) return std::nullopt;
    op.kind = FrameOpKind::Move;
    op.a = *x;
    op.b = *y;
    return op;
  }
  if (name == "swap" || name == "replace") {
    // ">" takes precedence over ":", which lets ":" appear on either side: "a:b>c" swaps a for c.
    // Only without ">" does ":" split the pair.
    std::size_t cut = arg.find('>');
    if (cut == std::string_view::npos) cut = arg.find(':');
    if (cut == std::string_view::npos) return std::nullopt;
    const auto from = first_key(trim(arg.substr(0, cut)));
    const auto to = first_key(trim(arg.substr(cut + 1)));
    if (!from || !to) return std::nullopt;
    op.kind = FrameOpKind::Swap;
    op.a = *from;
    op.b = *to;
    return op;
  }
  if (name == "tint" || name == "silhouette" || name == "outline" || name == "border") {
    const auto key = first_key(arg);
    if (!key) return std::nullopt;
    op.kind = (name == "tint" || name == "silhouette") ? FrameOpKind::Tint : FrameOpKind::Outline;
    op.a = *key;
    return op;
  }
  if (name == "dim" || name == "dark" || name == "darken") {
    // An argument is ignored here, so "dark=3" is a plain dim.
    op.kind = FrameOpKind::Dim;
    return op;
  }
  if (name == "lit" || name == "light" || name == "lighten" || name == "bright") {
    op.kind = FrameOpKind::Lit;
    return op;
  }
  return std::nullopt;
}

// Writes the one standard spelling for each op, whatever alias was read: "mirror=horizontal" comes
// back as "flip=h". write_document places these words between a placement's brackets.
std::string frame_op_text(const FrameOp& op) {
  switch (op.kind) {
    case FrameOpKind::Flip: return op.arg == 0 ? "flip=h" : op.arg == 1 ? "flip=v" : "flip=hv";
    case FrameOpKind::Rot: return op.arg == 0 ? "rot=90" : op.arg == 1 ? "rot=180" : "rot=270";
    case FrameOpKind::Move: return "move=" + std::to_string(op.a) + "," + std::to_string(op.b);
    case FrameOpKind::Swap:
      return "swap=" + key_text(static_cast<char32_t>(op.a)) + ">" + key_text(static_cast<char32_t>(op.b));
    case FrameOpKind::Tint: return "tint=" + key_text(static_cast<char32_t>(op.a));
    case FrameOpKind::Dim: return "dim";
    case FrameOpKind::Lit: return "lit";
    case FrameOpKind::Outline: return "outline=" + key_text(static_cast<char32_t>(op.a));
  }
  return {};
}

}  // namespace kromet
