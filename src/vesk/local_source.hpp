// A vesk in a folder on this computer, with or without a named module
// file in it, loaded into a prepared build.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <vesk/bundle.hpp>

namespace tolvane {

struct LocalVeskSource {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> module;
  // One vesk: folders equal part by part (a doubled or trailing "/" makes
  // no difference), and no module on either side or equal modules.
  friend bool operator==(const LocalVeskSource& a, const LocalVeskSource& b);
};

[[nodiscard]] std::expected<vesk::PreparedVesk, std::string> load_local_vesk_source(const LocalVeskSource& source);

}  // namespace tolvane
