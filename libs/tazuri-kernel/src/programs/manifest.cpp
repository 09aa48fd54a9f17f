// The one writer of a program's manifest text.
#include <tazuri_kernel/manifest.hpp>

#include <tazuri_kernel/digests.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace {

// Below U+0020 (line feed, carriage return and tab included) and U+007F to
// U+009F cannot stand in a line of the file.
bool has_forbidden(std::string_view value) {
  // The loop has no step of its own: next_scalar moves pos on. Whole characters are tested because
  // the byte 0x85 is also the second half of the ordinary letter U+00C5, which a test byte by byte
  // would refuse.
  for (std::size_t pos = 0; pos < value.size();) {
    if (tazuri_zq::detail::is_control(tazuri_zq::detail::next_scalar(value, pos))) return true;
  }
  return false;
}

}  // namespace

// Checks all free text before writing a line, so the caller gets the complete text or a sentence.
// A line feed inside a summary would otherwise start a line that reads like a key of its own.
std::expected<std::string, std::string> program_manifest_text(const ProgramManifest& m) {
  // Holds pointers into m and copies no value, which is fine as the list does not outlive the
  // call. A new text field written below needs an entry here too.
  std::vector<std::pair<std::string_view, const std::string*>> values = {
      {"name", &m.name}, {"version", &m.version}, {"digest", &m.digest}, {"kid", &m.kid},
      {"summary", &m.summary}, {"world", &m.world}, {"mount", &m.mount}};
  for (const ManifestAsset& a : m.assets) {
    values.emplace_back("asset", &a.first);
    values.emplace_back("asset", &a.second);
  }
  if (m.publisher) {
    values.emplace_back("publisher", &m.publisher->publisher);
    values.emplace_back("claim", &m.publisher->claim);
  }
  for (const std::string& actor : m.actors) values.emplace_back("actor", &actor);
  for (const auto& [key, value] : values) {
    if (has_forbidden(*value)) {
      return std::unexpected("its " + std::string(key) + " has a character that cannot go in a program's file on this machine");
    }
  }
  for (const auto& o : m.owner) {
    // One check covers the three joined words, as the blanks between them are not control
    // characters.
    if (has_forbidden(o.app + " " + o.scope + " " + o.method)) {
      return std::unexpected(std::string(
          "its list of what it does in your apps has a character that cannot go in a program's file on this machine"));
    }
  }
  std::string text = "tazuri-program 1\n";
  text += "name " + m.name + "\n";
  text += "version " + m.version + "\n";
  text += "digest " + m.digest + "\n";
  text += "size " + std::to_string(m.size) + "\n";
  text += "kid " + m.kid + "\n";
  // The signature is raw bytes and needs no check above, because Base64 turns it into plain
  // characters.
  text += "signature " + base64_text(m.signature) + "\n";
  text += "summary " + m.summary + "\n";
  // An empty world or mount leaves its line out, whereas an empty summary still writes its key
  // followed by a blank.
  if (!m.world.empty()) text += "world " + m.world + "\n";
  for (const ManifestAsset& a : m.assets) text += "asset " + a.first + " " + a.second + " " + std::to_string(a.number) + "\n";
  if (!m.mount.empty()) text += "mount " + m.mount + "\n";
  if (m.gpu) text += "gpu\n";
  if (m.publisher) {
    text += "publisher " + m.publisher->publisher + "\n";
    text += "claim " + m.publisher->claim + " " + base64_text(m.publisher->claim_bytes) + "\n";
  }
  for (const std::string& actor : m.actors) text += "actor " + actor + "\n";
  for (const auto& o : m.owner) text += "owner " + o.app + " " + o.scope + " " + o.method + "\n";
  return text;
}

}  // namespace tazuri_kernel
