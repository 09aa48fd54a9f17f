// Writing a document back as text that reads back to the same document.
#pragma once

#include "kromet/model.hpp"

#include <string>

namespace kromet {

// The whole document as `kromet` text; never fails.
std::string write_document(const PixelDocument& doc);

}  // namespace kromet
