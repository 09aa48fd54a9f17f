// zq-inspect IMAGE: prints a program image's header records, its sections
// and its header digest, or why the image cannot be read ("code: message").
// A developer tool; it reads no section bytes.
#include <base/hex.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tazuri_zq/image.hpp>

namespace {

// Loads the whole image into memory, parses it once and prints the parsed fields in a fixed order,
// leaving out optional ones that are absent. The exit status tells the outcomes apart: 2 for wrong
// use or a file that does not open, 1 for an image that is refused, and 0 after a full listing. A
// refusal goes to standard output like the listing, while the messages for status 2 go to standard
// error.
std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_lower(bytes); }

// An absent value prints no line at all, but a present empty one still prints its label.
void line(const char* label, const std::optional<std::string>& value) {
  if (value) std::printf("%s: %s\n", label, value->c_str());
}

std::string lines_joined(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  // The separator goes before each item except the first, so "a" and "b" with ", " give "a, b",
  // and an empty list gives an empty string.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? separator : "") + lines[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zq-inspect IMAGE\n");
    return 2;
  }
  // Binary mode keeps line-ending translation from changing bytes, which would shift offsets and
  // break digests.
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zq-inspect: cannot open %s\n", argv[1]);
    return 2;
  }
  // The extra parentheses around the first argument stop the line from being read as a function
  // declaration. The buffer is declared before the image and so outlives it, which matters because
  // an image can point into the bytes it was read from.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = tazuri_zq::read_image(bytes);
  if (!image) {
    std::printf("%s\n", image.error().text().c_str());
    return 1;
  }
  const tazuri_zq::ProgramImage& im = *image;
  std::printf("world: %s\n", im.world.c_str());
  std::printf("interface version: %s\n", im.interface_version.c_str());
  line("name", im.name);
  line("version", im.version);
  if (im.producer) {
    std::printf("producer: %s %s %s %s\n", im.producer->names[0].c_str(), im.producer->names[1].c_str(),
                im.producer->names[2].c_str(), hex(im.producer->digest).c_str());
  }
  line("summary", im.summary);
  if (im.needs) {
    for (const auto& entry : im.needs->entries) std::printf("needs: %s\n", tazuri_zq::needs_entry_text(entry).c_str());
    if (im.needs->dynamic) std::printf("needs: dynamic\n");
  }
  line("scope", im.scope);
  line("command line", im.command_line);
  line("routes", im.routes);
  line("minimum executor", im.minimum_executor);
  line("rungs", im.rungs);
  if (im.actor) {
    for (const auto& entry : *im.actor) std::printf("actor: %s\n", tazuri_zq::actor_entry_text(entry).c_str());
  }
  // This tests presence, so an empty list still prints its label; requirements are tested for
  // content and print nothing when empty.
  if (im.secrets) std::printf("secrets: %s\n", lines_joined(*im.secrets, ", ").c_str());
  for (const auto& o : im.owner) std::printf("owner: %s %s %s\n", o.app.c_str(), o.scope.c_str(), o.method.c_str());
  for (const auto& s : im.sites) std::printf("site: %s\n", s.c_str());
  if (!im.requirements.empty()) std::printf("requirements: %s\n", lines_joined(im.requirements, ", ").c_str());
  std::printf("memory: %u initial pages, %u maximum pages, %u stack bytes\n", im.memory.initial_pages,
              im.memory.maximum_pages, im.memory.stack_bytes);
  for (const auto& r : im.unknown_records) {
    std::printf("unknown record %s: %zu bytes\n", tazuri_zq::hex_tag(r.tag).c_str(), r.bytes.size());
  }
  // get_if gives null when the variant holds the other kind, which leads to the component branch;
  // std::get there would throw on a third kind.
  if (const auto* modules = std::get_if<tazuri_zq::ModulesCode>(&im.code)) {
    std::printf("code: modules, program #%zu", modules->program);
    if (modules->runtime) std::printf(", runtime #%zu", *modules->runtime);
    std::printf("\n");
  } else {
    std::printf("code: component #%zu\n", std::get<tazuri_zq::ComponentCode>(im.code).component);
  }
  std::printf("sections:\n");
  for (std::size_t i = 0; i < im.sections.size(); ++i) {
    const auto& s = im.sections[i];
    // The casts match %llu whatever 64-bit type the fields have. The temporary strings live until
    // printf returns, so their c_str() pointers hold for the call.
    std::printf("  #%zu %s '%s' %s%s size %llu stored %llu at %llu sha256 %s\n", i,
                std::string(tazuri_zq::section_kind_word(s.kind)).c_str(), s.name.c_str(),
                s.storage == 1 ? "zstd" : "raw", s.lazy ? " lazy" : "", static_cast<unsigned long long>(s.size),
                static_cast<unsigned long long>(s.stored_size), static_cast<unsigned long long>(im.section_offsets[i]),
                hex(s.digest).c_str());
  }
  std::printf("header digest: %s\n", hex(im.header_digest).c_str());
  return 0;
}
