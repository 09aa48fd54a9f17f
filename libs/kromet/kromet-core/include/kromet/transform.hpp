// Step transform words (`flip=h`, `rot=90`, `move=1,-2`, `swap=a>b`, `tint=k`,
// `dim`, `lit`, `outline=k` and their synonyms) and their canonical text.
#pragma once

#include "kromet/model.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kromet {

// One transform word, or none when the word is not a transform. Keys are
// not checked against a palette here.
std::optional<FrameOp> parse_transform(std::string_view word);
// The canonical text the writer uses: "flip=h", "rot=270", "move=1,-2" ...
std::string frame_op_text(const FrameOp& op);

}  // namespace kromet
