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
  friend bool operator==(const LocalVeskSource&, const LocalVeskSource&) = default;
};

[[nodiscard]] std::expected<vesk::PreparedVesk, std::string> load_local_vesk_source(const LocalVeskSource& source);

}  // namespace tolvane
