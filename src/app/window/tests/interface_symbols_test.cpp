// Every symbol the interface draws has a glyph in the toolkit's fonts: the
// symbols are read from the window's own sources (every character outside
// ASCII in a text literal), so a symbol added later is checked too. One the
// toolkit cannot hold at all (above U+FFFF) is a fault of its own.
#include "app/window/look.hpp"

#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

// The code points of one UTF-8 text outside ASCII.
void collect(std::string_view text, const std::string& where, std::map<char32_t, std::string>& found) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > 1 && i + length <= text.size()) {
      char32_t point = lead & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      found.emplace(point, where);
    }
    i += length;
  }
}

// The text literals of the window's sources (tests left out), without the
// comments around them.
std::map<char32_t, std::string> interface_symbols(const fs::path& app_folder) {
  std::map<char32_t, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(app_folder)) {
    const fs::path& path = entry.path();
    if (path.string().find("/tests/") != std::string::npos) continue;
    if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
    std::string source = testkit::read_file(path);
    std::size_t line = 1;
    for (std::size_t i = 0; i < source.size(); ++i) {
      char c = source[i];
      if (c == '\n') ++line;
      if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
        i = std::min(source.find('\n', i), source.size()) - 1;
      } else if (c == '\'') {
        std::size_t end = source.find('\'', i + 1);
        if (end == std::string::npos || end - i > 8) continue;  // a digit separator, not a literal
        collect(std::string_view(source).substr(i + 1, end - i - 1), path.filename().string() + ":" + std::to_string(line),
                found);
        i = end;
      } else if (c == '"') {
        std::size_t end = i + 1;
        while (end < source.size() && source[end] != '"' && source[end] != '\n') end += source[end] == '\\' ? 2 : 1;
        collect(std::string_view(source).substr(i + 1, end - i - 1), path.filename().string() + ":" + std::to_string(line),
                found);
        i = end;
      }
    }
  }
  return found;
}

TEST(InterfaceSymbols, EverySymbolTheWindowDrawsHasAGlyph) {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TOLVANE_TEST_SOURCE_DIR names the checkout";
  auto symbols = interface_symbols(fs::path(root) / "src" / "app");
  // The ones the deck's marks and hints are known to use must be among them.
  for (char32_t known : {U'⤢', U'⤡', U'★', U'·', U'…'}) EXPECT_TRUE(symbols.contains(known)) << std::hex << static_cast<unsigned>(known);

  init_theme("dravik");
  prepare_fonts(text_sizes_for(1.0f));
  ImFontAtlas* atlas = prepared_font_atlas();
  ASSERT_NE(atlas, nullptr);
  ImGui::CreateContext(atlas);
  ImGui::GetIO().IniFilename = nullptr;
  want_text_sizes(text_sizes_for(1.0f));
  apply_theme_visuals();
  for (TextStyle style : {TextStyle::Body, TextStyle::Small, TextStyle::Heading}) {
    ImFont* font = font_for(style);
    ASSERT_NE(font, nullptr);
    for (const auto& [point, where] : symbols) {
      if (point > 0xFFFF) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(point) << " (" << where
                      << ") cannot be drawn by the toolkit at all";
        continue;
      }
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(point)), nullptr)
          << "U+" << std::hex << static_cast<unsigned>(point) << " (" << where << ") has no glyph";
    }
  }
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace tolvane::app
