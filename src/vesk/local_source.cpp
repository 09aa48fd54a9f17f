// Loading a local vesk source through the runtime's folder loaders.
#include "vesk/local_source.hpp"

#include "vesk/folders.hpp"

namespace tolvane {

bool operator==(const LocalVeskSource& a, const LocalVeskSource& b) {
  if (!same_path_components(a.folder, b.folder) || a.module.has_value() != b.module.has_value()) return false;
  return !a.module || same_path_components(*a.module, *b.module);
}

std::expected<vesk::PreparedVesk, std::string> load_local_vesk_source(const LocalVeskSource& source) {
  if (!source.module) return vesk::load_vesk_folder(source.folder, std::nullopt);
  const auto& module = *source.module;
  std::string text = module.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  if (!trimmed.has_parent_path() || !same_path_components(trimmed.parent_path(), source.folder))
    return std::unexpected(module.string() + " isn't in the vesk's folder");
  std::error_code error;
  const auto status = std::filesystem::status(module, error);
  if (error || !std::filesystem::is_regular_file(status)) return std::unexpected(module.string() + " isn't a file");
  // Files are read without following a final link, so a linked module is
  // read through its target, which must sit in the same folder.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(module, error))) {
    const auto target = std::filesystem::canonical(module, error);
    const auto real_folder = std::filesystem::canonical(source.folder, error);
    if (error || target.parent_path() != real_folder)
      return std::unexpected(module.string() + " isn't in the vesk's folder");
    return vesk::open_dropped_path(target);
  }
  return vesk::open_dropped_path(module);
}

}  // namespace tolvane
