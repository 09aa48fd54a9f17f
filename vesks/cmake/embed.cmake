# cmake -P embed.cmake OUT=<file.cpp> SOURCE=<vesks folder> BUILT=<folder of modules> SLUGS=<a;b;...>
# Writes the C++ source that carries each listed vesk's module and
# manifest as constant bytes.
string(REPLACE "," ";" SLUGS "${SLUGS}")
set(body "// Made by the build from the vesks' modules and manifests.\n#include \"vesks/embedded.hpp\"\n\nnamespace tolvane {\nnamespace {\n")
set(rows "")
foreach(slug IN LISTS SLUGS)
  file(READ ${BUILT}/${slug}.wasm hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(READ ${SOURCE}/${slug}/vesk.json manifest)
  string(REPLACE "-" "_" name "${slug}")
  string(APPEND body "const uint8_t ${name}_module[] = {\n${bytes}};\n")
  string(APPEND body "const char ${name}_manifest[] = R\"vesk(${manifest})vesk\";\n")
  string(APPEND rows "    {\"${slug}\", ${name}_module, sizeof ${name}_module, ${name}_manifest},\n")
endforeach()
string(APPEND body "
struct Row {
  std::string_view slug;
  const uint8_t* module;
  size_t size;
  const char* manifest;
};

const Row rows[] = {
${rows}    {\"\", nullptr, 0, \"\"},
};

const Row* find(std::string_view slug) {
  for (const Row& row : rows)
    if (row.module && row.slug == slug) return &row;
  return nullptr;
}

}  // namespace

std::span<const uint8_t> embedded_vesk_module(std::string_view slug) {
  const Row* row = find(slug);
  return row ? std::span<const uint8_t>(row->module, row->size) : std::span<const uint8_t>();
}

std::string_view embedded_vesk_manifest(std::string_view slug) {
  const Row* row = find(slug);
  return row ? std::string_view(row->manifest) : std::string_view();
}

}  // namespace tolvane
")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
