// Digest and preview of an output chunk for the companion's observer.
#include "shell/output_report.hpp"

#include <base/hex.hpp>
#include <base/utf8.hpp>

#include <openssl/sha.h>

namespace tolvane {

std::string output_digest(std::string_view chunk) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), hash);
  return base::hex_lower(std::span<const std::uint8_t>(hash, 8));
}

std::string output_preview(std::string_view chunk) {
  std::string out;
  std::size_t i = 0;
  while (i < chunk.size() && out.size() < kPreviewBytes) {
    auto c = static_cast<unsigned char>(chunk[i]);
    if (c == 0x1b) {
      if (i + 1 >= chunk.size()) break;  // a lone ESC at the end
      char next = chunk[i + 1];
      if (next == ']') {
        // Up to and including BEL or ESC \, else the rest of the chunk.
        std::size_t j = i + 2;
        std::size_t end = chunk.size();
        for (; j < chunk.size(); ++j) {
          if (chunk[j] == '\x07') {
            end = j + 1;
            break;
          }
          if (chunk[j] == '\x1b' && j + 1 < chunk.size() && chunk[j + 1] == '\\') {
            end = j + 2;
            break;
          }
        }
        i = end;
      } else if (next == '[') {
        std::size_t j = i + 2;
        while (j < chunk.size() && !(chunk[j] >= 0x40 && chunk[j] <= 0x7e)) ++j;
        i = j < chunk.size() ? j + 1 : chunk.size();
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {  // other controls and DEL
      ++i;
      continue;
    }
    std::size_t n = ::base::utf8_sequence_length(chunk, i);
    if (n == 0) {
      // Drop the whole ill-formed sequence: the lead and its continuations.
      ++i;
      while (i < chunk.size() && (static_cast<unsigned char>(chunk[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(chunk.substr(i, n));
    i += n;
  }
  if (out.size() >= kPreviewBytes) {
    std::size_t cut = kPreviewBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80 && cut < out.size()) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

OutputChunk output_report(std::string_view chunk) {
  return OutputChunk{output_digest(chunk), output_preview(chunk), chunk.size()};
}

}  // namespace tolvane
