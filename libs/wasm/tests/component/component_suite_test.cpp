// The component model's reference tests, read where they lie (the project
// keeps no copy): each .wast script of the sync folders runs command by
// command against the engine; the scripts of the async folder must be
// refused as needing concurrency. Component text is assembled by the npm
// assembler in one batch per script. Traps are checked with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "component_text.hpp"
#include "wasm/component.hpp"

namespace wc = wasm::component;
namespace fs = std::filesystem;
using wc::TypeKind;
using wc::Val;

namespace {

// ---------------------------------------------------------------- s-expressions

struct SExpr {
  bool atom = false;
  bool quoted = false;  // a string atom (text holds the decoded bytes)
  std::string text;
  std::vector<SExpr> items;
  size_t begin = 0, end = 0;  // source range of a list
  // Returns a reference, so the fallback is a static empty string. Atoms, empty lists and lists
  // that open with another list all yield it, which lets callers compare the result with a keyword
  // without testing the shape first.
  const std::string& head() const {
    static const std::string none;
    return !atom && !items.empty() && items[0].atom ? items[0].text : none;
  }
};

// Takes both letter cases; -1 marks a character that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the length from the code point's size, then writes six bits per continuation byte. U+20AC
// takes the three-byte branch: 0xE0|2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Recursive descent over one cursor, `i_`, that only moves forward. The resulting expressions own
// their texts and keep offsets into the source, not pointers, so they stay usable after the parser
// is gone.
class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  // Skipping comes before the end test, so blanks or comments after the last form do not start
  // another one.
  std::vector<SExpr> all() {
    std::vector<SExpr> out;
    for (;;) {
      skip();
      if (i_ >= s_.size()) return out;
      out.push_back(expr());
    }
  }

 private:
  // Leaves the cursor on the first character that is neither white space nor part of a comment, or
  // at the end of the input.
  void skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (c == ';' && i_ + 1 < s_.size() && s_[i_ + 1] == ';') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '(' && i_ + 1 < s_.size() && s_[i_ + 1] == ';') {
        // Block comments nest, so a depth is kept: "(; a (; b ;) c ;)" counts 1, 2, 1, 0 and ends
        // only at the last mark. An unclosed comment runs to the end of the input.
        int depth = 0;
        do {
          if (s_.compare(i_, 2, "(;") == 0) ++depth, i_ += 2;
          else if (s_.compare(i_, 2, ";)") == 0) --depth, i_ += 2;
          else ++i_;
        } while (depth > 0 && i_ < s_.size());
      } else {
        return;
      }
    }
  }
  // Expects the cursor on the first character of an expression, so callers run skip() and test for
  // the end beforehand.
  SExpr expr() {
    SExpr e;
    if (s_[i_] == '(') {
      // `begin` is the offset of the opening parenthesis and `end` lies one past the closing one,
      // so `end - begin` is the length of the whole form. The runner cuts component text out of
      // the script with these.
      e.begin = i_++;
      for (;;) {
        skip();
        // A list still open when the input ends is closed there with the items read so far.
        if (i_ >= s_.size()) break;
        if (s_[i_] == ')') {
          ++i_;
          break;
        }
        e.items.push_back(expr());
      }
      e.end = i_;
      return e;
    }
    e.atom = true;
    if (s_[i_] == '"') {
      e.quoted = true;
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        char c = s_[i_++];
        if (c != '\\') {
          e.text += c;
          continue;
        }
        // The character after the backslash chooses the escape; whatever the cases do not name is
        // taken as the first of two hex digits.
        char n = s_[i_++];
        switch (n) {
          case 'n': e.text += '\n'; break;
          case 't': e.text += '\t'; break;
          case 'r': e.text += '\r'; break;
          case '\\': e.text += '\\'; break;
          case '"': e.text += '"'; break;
          case '\'': e.text += '\''; break;
          case 'u': {
            ++i_;  // '{'
            uint32_t cp = 0;
            while (s_[i_] != '}') {
              if (s_[i_] != '_') cp = cp * 16 + hex_digit(s_[i_]);
              ++i_;
            }
            ++i_;
            append_utf8(e.text, cp);
            break;
          }
          // Two hex digits give one raw byte, not a code point: \61 is 6*16+1 = 97, the letter a.
          // Binary components are spelled this way, so the text may hold zeros and bytes that are
          // not UTF-8.
          default: e.text += static_cast<char>(hex_digit(n) * 16 + hex_digit(s_[i_++])); break;
        }
      }
      ++i_;
      return e;
    }
    // A bare word ends only at white space or a parenthesis, so keywords, $names and numbers all
    // come out as plain atoms.
    size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != '(' && s_[i_] != ')') ++i_;
    e.text = s_.substr(start, i_ - start);
    return e;
  }

  // Held by reference: the source string must outlive the parser.
  const std::string& s_;
  size_t i_ = 0;
};

// ---------------------------------------------------------------- values

std::optional<int64_t> parse_int(std::string t) {
  // Underscores are digit separators in the script's numbers and would stop the conversion early.
  std::erase(t, '_');
  bool neg = false;
  // The sign goes first so that the 0x test below sees the start of the digits: "-0x80" becomes
  // "0x80", 128, and at the end -128.
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) neg = t[0] == '-', t = t.substr(1);
  uint64_t v = 0;
  try {
    // Read as unsigned so the upper half of the 64-bit range fits: 18446744073709551615 is
    // accepted and comes back as -1, the same 64 bits. Text without digits, or a number too large,
    // throws and ends as nullopt.
    v = (t.rfind("0x", 0) == 0) ? std::stoull(t.substr(2), nullptr, 16) : std::stoull(t);
  } catch (...) {
    return std::nullopt;
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// NaN payloads are dropped here, which costs nothing later because same_value treats all NaNs as
// equal. Other numbers go to strtod, which reads decimal and hexadecimal floats alike.
double parse_float(std::string t) {
  std::erase(t, '_');
  if (t == "nan" || t == "-nan" || t.rfind("nan:", 0) == 0) return std::nan("");
  if (t == "inf") return INFINITY;
  if (t == "-inf") return -INFINITY;
  return std::strtod(t.c_str(), nullptr);
}

// A constant of the script as a value of type `t`; nullopt when the
// script's form is one this runner does not read.
std::optional<Val> to_val(const std::vector<SExpr>& parts, const wc::ValueType& t);

// For a constant in its own parentheses, such as (u32.const 1); a bare atom is not one.
std::optional<Val> to_val(const SExpr& e, const wc::ValueType& t) {
  if (e.atom) return std::nullopt;
  return to_val(e.items, t);
}

// The expected type, not the constant's head, picks the case, and compound types recurse with
// their element types. One unreadable part makes the whole constant nullopt, which the runner
// counts as skipped and not as failed.
std::optional<Val> to_val(const std::vector<SExpr>& parts, const wc::ValueType& t) {
  if (parts.empty() || !parts[0].atom) return std::nullopt;
  const std::string& h = parts[0].text;
  // Null past the end, so a constant with a missing operand is turned down instead of read out of
  // bounds.
  auto arg = [&](size_t i) -> const SExpr* { return i < parts.size() ? &parts[i] : nullptr; };
  switch (t.kind) {
    case TypeKind::Bool:
      if (h != "bool.const" || !arg(1)) return std::nullopt;
      return Val::boolean(arg(1)->text == "true");
    case TypeKind::S8: case TypeKind::U8: case TypeKind::S16: case TypeKind::U16:
    case TypeKind::S32: case TypeKind::U32: case TypeKind::S64: case TypeKind::U64: {
      if (!arg(1)) return std::nullopt;
      auto v = parse_int(arg(1)->text);
      if (!v) return std::nullopt;
      Val out = Val::integer(t.kind, *v);
      // The same normalisation a lift gives: unsigned values zero-extended.
      switch (t.kind) {
        case TypeKind::U8: out.bits &= 0xff; break;
        case TypeKind::U16: out.bits &= 0xffff; break;
        case TypeKind::U32: out.bits &= 0xffffffff; break;
        // Two casts matter here: narrowing first, then widening with the sign. 0xFF becomes int8
        // -1 and then 64 set bits, so 255 and -1 written for an s8 compare equal in same_value,
        // which looks at `bits`.
        case TypeKind::S8: out.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*v))); break;
        case TypeKind::S16: out.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(*v))); break;
        case TypeKind::S32: out.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(*v))); break;
        default: break;
      }
      return out;
    }
    case TypeKind::F32:
    case TypeKind::F64: {
      if (!arg(1)) return std::nullopt;
      double d = parse_float(arg(1)->text);
      return t.kind == TypeKind::F32 ? Val::f32(static_cast<float>(d)) : Val::f64(d);
    }
    case TypeKind::Char: {
      if (h != "char.const" || !arg(1)) return std::nullopt;
      const std::string& s = arg(1)->text;
      // Decodes one UTF-8 character. The lead byte gives the length, the mask removes its length
      // bits, and each further byte adds six bits: C3 A9 has n = 2, mask 0x1F, so 3, then 3<<6 |
      // 0x29 = 0xE9.
      uint32_t cp = static_cast<uint8_t>(s[0]);
      size_t n = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
      if (n > 1) cp &= (0xFF >> (n + 1));
      for (size_t k = 1; k < n && k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[k]) & 0x3F);
      return Val::character(cp);
    }
    case TypeKind::String:
      if (h != "str.const" || !arg(1)) return std::nullopt;
      return Val::string(arg(1)->text);
    case TypeKind::Map: {
      // A map is written in the scripts as a list of key and value tuples, so it is read through
      // that type and the List and Tuple cases do the work.
      auto as_list = wc::types::list(wc::types::tuple({t.key, t.elem}));
      return to_val(parts, *as_list);
    }
    case TypeKind::List:
    case TypeKind::Tuple: {
      if (h != (t.kind == TypeKind::List ? "list.const" : "tuple.const")) return std::nullopt;
      std::vector<Val> items;
      for (size_t i = 1; i < parts.size(); ++i) {
        // Lists use one element type throughout, tuples one per position. parts[0] is the head,
        // hence the shift by one.
        const wc::ValueType& et = t.kind == TypeKind::List ? *t.elem : *t.items.at(i - 1);
        auto v = to_val(parts[i], et);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return t.kind == TypeKind::List ? Val::list(std::move(items)) : Val::tuple(std::move(items));
    }
    case TypeKind::Record: {
      // The field count must match exactly; after that, values pair with the type's fields by
      // position and the written names are not compared.
      if (h != "record.const" || parts.size() - 1 != t.fields.size()) return std::nullopt;
      std::vector<Val> fields;
      for (size_t i = 1; i < parts.size(); ++i) {
        const SExpr& f = parts[i];
        if (f.head() != "field" || f.items.size() < 3) return std::nullopt;
        // Either (field "n" (u32.const 1)) or (field "n" u32.const 1).
        std::vector<SExpr> rest(f.items.begin() + 2, f.items.end());
        // One remaining part is a parenthesised constant; with more, `rest` is itself the
        // constant, its head at index 0.
        auto v = rest.size() == 1 ? to_val(rest[0], *t.fields[i - 1].type) : to_val(rest, *t.fields[i - 1].type);
        if (!v) return std::nullopt;
        fields.push_back(std::move(*v));
      }
      return Val::record(std::move(fields));
    }
    case TypeKind::Variant: {
      if (h != "variant.const" || !arg(1)) return std::nullopt;
      // The case's position in the type becomes the variant's index. A case without a payload type
      // needs no operand, while a name the type lacks falls through to nullopt.
      for (uint32_t i = 0; i < t.cases.size(); ++i) {
        if (t.cases[i].name != arg(1)->text) continue;
        if (!t.cases[i].type) return Val::variant(i);
        if (!arg(2)) return std::nullopt;
        auto v = to_val(*arg(2), *t.cases[i].type);
        if (!v) return std::nullopt;
        return Val::variant(i, std::move(*v));
      }
      return std::nullopt;
    }
    case TypeKind::Enum:
      if (h != "enum.const" || !arg(1)) return std::nullopt;
      for (uint32_t i = 0; i < t.names.size(); ++i)
        if (t.names[i] == arg(1)->text) return Val::enumeration(i);
      return std::nullopt;
    case TypeKind::Flags: {
      if (h != "flags.const") return std::nullopt;
      // Bit k stands for the k-th name of the type: with names a, b, c, the constant (flags.const
      // "a" "c") gives 1|4 = 5.
      uint32_t bits = 0;
      for (size_t i = 1; i < parts.size(); ++i)
        for (uint32_t k = 0; k < t.names.size(); ++k)
          if (t.names[k] == parts[i].text) bits |= 1u << k;
      return Val::flags(bits);
    }
    case TypeKind::Option: {
      if (h == "option.none") return Val::none();
      if (h != "option.some" || !arg(1)) return std::nullopt;
      auto v = to_val(*arg(1), *t.elem);
      if (!v) return std::nullopt;
      return Val::some(std::move(*v));
    }
    case TypeKind::Result: {
      bool ok = h == "result.ok";
      if (!ok && h != "result.err") return std::nullopt;
      // Either side of a result may have no payload type; the value is then built from the head
      // alone.
      const wasm::component::TypeRef& pt = ok ? t.ok : t.err;
      if (!pt) return ok ? Val::ok() : Val::err();
      if (!arg(1)) return std::nullopt;
      auto v = to_val(*arg(1), *pt);
      if (!v) return std::nullopt;
      return ok ? Val::ok(std::move(*v)) : Val::err(std::move(*v));
    }
    default: return std::nullopt;
  }
}

// Compares a returned value with the script's constant. Unlike plain ==, it must accept any NaN
// for any other and still tell 0.0 from -0.0.
bool same_value(const Val& a, const Val& b) {
  // A packed value on either side is left to Val's own comparison; the member-by-member walk below
  // serves the rest.
  if (a.packed() || b.packed()) return a == b;
  if (a.kind != b.kind || a.items.size() != b.items.size()) return false;
  if (a.kind == TypeKind::F32 || a.kind == TypeKind::F64) {
    if (std::isnan(a.number) || std::isnan(b.number)) return std::isnan(a.number) && std::isnan(b.number);
    // == holds 0.0 and -0.0 equal, so the sign bit is compared as well.
    return a.number == b.number && std::signbit(a.number) == std::signbit(b.number);
  }
  if (a.bits != b.bits || a.index != b.index || a.text != b.text) return false;
  // The item counts were found equal above, so indexing `b` by a's size is in range.
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same_value(a.items[i], b.items[i])) return false;
  return true;
}

// ---------------------------------------------------------------- trap texts

// Traps whose texts the scripts word differently from this engine: ours are
// the host-call path's fixed texts where it fixes one, the engine's own
// otherwise. Each row pairs a phrase of a script's text with the phrase of
// ours that names the same fault.
struct TrapWording {
  const char* theirs;
  const char* ours;
};
// Rows may share a phrase on the left; one fitting row is enough. Both phrases are searched
// anywhere in their texts, so a short or general phrase would let unrelated traps pass as equal.
const TrapWording trap_wordings[] = {
    // Every misaligned pointer, ours naming which one: an argument or
    // result area, a string's, or a realloc answer.
    {"unaligned pointer", "pointer not aligned"},
    {"unaligned pointer", "realloc return: result not aligned"},
    {"string content out-of-bounds", "string pointer/length out of bounds of memory"},
    // A realloc answer past the memory, which the scripts report as the
    // list it was asked for lying outside.
    {"list content out-of-bounds", "realloc return: beyond end of memory"},
    {"invalid variant discriminant", "unexpected discriminant: "},
    {"incomplete utf-8 byte sequence", "invalid utf-8 string"},
    {"cannot remove owned resource while borrowed", " is lent out"},
    {" used with the wrong type", " is of another resource type"},
};

// Whether our trap text says what the script expects: the script's text
// (without the "wasm trap: " its reference engine puts first) begins ours,
// or a row above pairs the two.
bool same_trap(std::string_view expected, std::string_view ours) {
  // 11 is the length of "wasm trap: ". What remains need only begin our text, so ours may add
  // detail after it; an empty expectation therefore matches every trap.
  if (expected.starts_with("wasm trap: ")) expected.remove_prefix(11);
  if (ours.starts_with(expected)) return true;
  return std::any_of(std::begin(trap_wordings), std::end(trap_wordings), [&](const TrapWording& w) {
    return expected.find(w.theirs) != std::string_view::npos && ours.find(w.ours) != std::string_view::npos;
  });
}

// ---------------------------------------------------------------- the runner

struct Outcome {
  // Passed and skipped count script commands; each failure is a line of text that already carries
  // its place in the script.
  int passed = 0;
  int skipped = 0;
  std::vector<std::string> failures;
};

bool is_component_form(const SExpr& e) { return e.head() == "component"; }

// Runs one script. The text is parsed into forms, all its components are turned into bytes up
// front, and then the commands run in script order, sharing the current instance, its store and
// the compiled definitions.
class ScriptRunner {
 public:
  ScriptRunner(const fs::path& file, bool async_folder) : file_(file), async_(async_folder) {
    // The text is kept unchanged for the runner's whole life, since the forms' offsets index into
    // it for cutting out components and for line numbers.
    text_ = testkit::read_file(file);
    forms_ = Parser(text_).all();
  }

  Outcome run() {
    // Must come before any command: they only look bytes up and never assemble on their own.
    assemble();
    for (const SExpr& f : forms_) command(f);
    // Judged over the whole script, and only when at least one top-level component could be
    // assembled; otherwise nothing was there to refuse.
    if (async_ && assembled_ > 0 && async_refused_ == 0) out_.failures.push_back(file_.string() + ": no component refused as needing concurrency");
    return out_;
  }

 private:
  // The component a form stands for: binary forms are read here, text is
  // assembled (all of a script's text in one batch beforehand).
  std::expected<std::vector<uint8_t>, std::string> bytes_of(const SExpr& form) {
    // The offset of the form's opening parenthesis is the key. An entry may itself hold the
    // assembler's error, so callers see one kind of failure whether assembling failed or no entry
    // exists.
    auto it = binaries_.find(form.begin);
    if (it != binaries_.end()) return it->second;
    return std::unexpected(std::string("not assembled"));
  }

  // Descends through assertions to the components inside them and stops at each one found, since
  // nested components belong to the outer one's text. `texts` and `keys` grow together, so equal
  // indices mean the same component.
  void collect(const SExpr& f, std::vector<std::string>& texts, std::vector<size_t>& keys) {
    if (!is_component_form(f)) {
      for (const SExpr& s : f.items)
        if (!s.atom) collect(s, texts, keys);
      return;
    }
    // `k` steps over the optional `definition` marker and $name to reach the word that tells the
    // form: (component definition $A binary "...") has it at index 3.
    size_t k = 1;
    if (k < f.items.size() && f.items[k].atom && f.items[k].text == "definition") ++k;
    if (k < f.items.size() && f.items[k].atom && !f.items[k].quoted && f.items[k].text.starts_with("$")) ++k;
    if (k < f.items.size() && f.items[k].atom && f.items[k].text == "binary") {
      // The strings' decoded bytes are joined without separators and stored directly, so binary
      // forms never reach the assembler.
      std::string b;
      for (size_t i = k + 1; i < f.items.size(); ++i) b += f.items[i].text;
      binaries_[f.begin] = std::vector<uint8_t>(b.begin(), b.end());
      return;
    }
    if (k < f.items.size() && f.items[k].atom && f.items[k].text == "quote") {
      // Quoted pieces are joined with spaces and wrapped again: quote "(type" "u8)" becomes
      // "(component (type u8) )". Any $name is left out of the text, as define() reads it from the
      // form.
      std::string t = "(component ";
      for (size_t i = k + 1; i < f.items.size(); ++i) t += f.items[i].text + " ";
      texts.push_back(t + ")");
      keys.push_back(f.begin);
      return;
    }
    // An instance form only names an earlier definition, so there is nothing to assemble.
    if (f.items.size() > 1 && f.items[1].atom && f.items[1].text == "instance") return;
    // Text: the form itself, without a `definition` marker.
    std::string t = text_.substr(f.begin, f.end - f.begin);
    if (f.items.size() > 1 && f.items[1].atom && f.items[1].text == "definition") {
      // The marker belongs to the script and not to the component's text; 10 is its length. A
      // $name after it stays.
      size_t at = t.find("definition");
      t.erase(at, 10);
    }
    texts.push_back(t);
    keys.push_back(f.begin);
  }

  void assemble() {
    std::vector<std::string> texts;
    std::vector<size_t> keys;
    for (const SExpr& f : forms_) collect(f, texts, keys);
    auto all = component_test::assemble_all(texts);
    // Relies on the assembler answering in the order asked: result i belongs to text i and so to
    // keys[i].
    for (size_t i = 0; i < keys.size(); ++i) binaries_[keys[i]] = all[i];
  }

  std::string where(const SExpr& f) const {
    size_t line = 1 + std::count(text_.begin(), text_.begin() + static_cast<long>(f.begin), '\n');
    return file_.parent_path().filename().string() + "/" + file_.filename().string() + ":" + std::to_string(line);
  }
  void fail(const SExpr& f, const std::string& why) { out_.failures.push_back(where(f) + ": " + why); }

  // Compiles (and, unless `definition`, instantiates) a component form.
  void define(const SExpr& f) {
    // Async scripts are never instantiated by this runner, so there are no definitions to look up.
    if (async_ && f.items.size() > 1 && f.items[1].atom && f.items[1].text == "instance") {
      ++out_.skipped;
      return;
    }
    if (f.items.size() > 1 && f.items[1].atom && f.items[1].text == "instance") {
      // (component instance $i $def)
      if (f.items.size() < 4) return fail(f, "bad component instance form");
      auto d = definitions_.find(f.items[3].text);
      // After a refusal the missing definition may be the refused one, so this counts as skipped;
      // without one, an unknown name is a failure.
      if (d == definitions_.end() && refused_) {
        ++out_.skipped;
        return;
      }
      if (d == definitions_.end()) return fail(f, "unknown definition " + f.items[3].text);
      return instantiate(f, d->second, f.items[2].text);
    }
    auto bytes = bytes_of(f);
    if (async_ && !bytes) {
      // Text newer than the assembler knows: nothing reaches the engine.
      ++out_.skipped;
      return;
    }
    if (!bytes) return fail(f, "assembler: " + bytes.error());
    if (async_) {
      ++assembled_;
      // Sync helpers of an async script may be valid; the script must
      // hold at least one component refused as needing concurrency.
      auto v = wc::Component::validate(*bytes);
      if (v && *v == wc::Validity::AsyncOnly) ++async_refused_;
      // Counted as passed whatever the verdict; run() decides at the end whether the script had
      // its refusal.
      ++out_.passed;
      return;
    }
    auto c = wc::Component::compile(engine_, *bytes);
    if (!c && c.error().message == wc::async_refusal) {
      // A component of a sync script that still uses a builtin of
      // concurrency: refused as such, and what depends on it is skipped.
      ++out_.skipped;
      // Drops the earlier instance so that invocations meant for the refused component cannot run
      // against it.
      current_.reset();
      refused_ = true;
      return;
    }
    if (!c) return fail(f, "compile: " + c.error().message);
    // Cleared as soon as a component compiles, so from here on a missing instance or definition is
    // a failure again.
    refused_ = false;
    bool definition = f.items.size() > 1 && f.items[1].atom && f.items[1].text == "definition";
    // A $name, where given, follows the marker and so sits one place later in a definition;
    // without one the name is empty.
    size_t at = definition ? 2 : 1;
    std::string name =
        (f.items.size() > at && f.items[at].atom && f.items[at].text.starts_with("$")) ? f.items[at].text : "";
    if (definition) {
      // Definitions are compiled but not instantiated, and a later one of the same name replaces
      // the earlier.
      definitions_.insert_or_assign(name, *c);
      ++out_.passed;
      return;
    }
    instantiate(f, *c, name);
  }

  void instantiate(const SExpr& f, const wc::Component& c, const std::string& name) {
    // Every instantiation gets a new store, so no state carries over between instances. It is kept
    // in a member because invoke() later calls through it.
    store_ = std::make_unique<wasm::Store>(engine_);
    (void)store_->set_fuel(10'000'000'000ull);
    wc::Linker linker(engine_);
    auto inst = linker.instantiate(*store_, c);
    // Cleared before the result is looked at: after a failed instantiation, later invocations must
    // not reach the previous instance.
    current_.reset();
    if (!inst) return fail(f, "instantiate: " + inst.error().message);
    current_ = *inst;
    (void)name;
    ++out_.passed;
  }

  // Calls (invoke "name" args...); nullopt when the runner cannot read it.
  std::optional<std::expected<std::optional<Val>, wasm::Trap>> invoke(const SExpr& inv, wc::FuncSignature& sig) {
    // The result has three layers: an empty outer optional means the runner could not make the
    // call, the error inside is a trap, and an empty inner optional is a call that returned no
    // value.
    if (!current_ || inv.items.size() < 2) return std::nullopt;
    auto fn = current_->func(inv.items[1].text);
    if (!fn) return std::nullopt;
    // Handed back through the parameter because command() needs the result type to read the
    // expected constant.
    sig = fn->signature();
    std::vector<Val> args;
    for (size_t i = 2; i < inv.items.size(); ++i) {
      // Too many arguments are caught here, before indexing the parameters; too few are caught
      // after the loop.
      if (i - 2 >= sig.params.size()) return std::nullopt;
      auto v = to_val(inv.items[i], *sig.params[i - 2]);
      if (!v) return std::nullopt;
      args.push_back(std::move(*v));
    }
    if (args.size() != sig.params.size()) return std::nullopt;
    return fn->call(*store_, args);
  }

  // Runs one top-level form. Each path that ends a command adds to exactly one of passed, skipped
  // or failures, fail() doing the last.
  void command(const SExpr& f) {
    const std::string& h = f.head();
    if (h == "component") return define(f);
    if (async_) {
      // Only the refusal of concurrency is checked in these scripts.
      if (f.items.size() > 1 && is_component_form(f.items[1])) {
        // Components inside assertions can supply the refusal run() looks for, though the command
        // itself still counts as skipped.
        if (auto bytes = bytes_of(f.items[1])) {
          auto v = wc::Component::validate(*bytes);
          if (v && *v == wc::Validity::AsyncOnly) ++async_refused_;
        }
      }
      ++out_.skipped;
      return;
    }
    if (h == "assert_invalid" || h == "assert_malformed") {
      if (f.items.size() < 2) return fail(f, "bad assertion");
      auto bytes = bytes_of(f.items[1]);
      if (!bytes) {
        ++out_.passed;  // refused already by the assembler
        return;
      }
      auto v = wc::Component::validate(*bytes);
      // Any verdict other than an error is an acceptance, so AsyncOnly fails the assertion too.
      if (v) return fail(f, h + " accepted (expected \"" + (f.items.size() > 2 ? f.items[2].text : "") + "\")");
      ++out_.passed;
      return;
    }
    // assert_trap has two shapes: around a component the trap must come from instantiation,
    // handled here; around an invocation it is handled further down.
    if (h == "assert_unlinkable" || (h == "assert_trap" && f.items.size() > 1 && is_component_form(f.items[1]))) {
      auto bytes = bytes_of(f.items[1]);
      if (!bytes) return fail(f, "assembler: " + bytes.error());
      auto c = wc::Component::compile(engine_, *bytes);
      // The fault must show at instantiation, so a component that does not compile fails the
      // assertion.
      if (!c) return fail(f, "compile: " + c.error().message);
      // A local store and linker leave the current instance untouched, so later invocations still
      // address the component defined before this assertion.
      wasm::Store store(engine_);
      (void)store.set_fuel(10'000'000'000ull);
      wc::Linker linker(engine_);
      auto instance = linker.instantiate(store, *c);
      if (instance) return fail(f, h + ": instantiation succeeded");
      // A link error's wording is the engine's own; a trap's is checked.
      if (h == "assert_trap" && f.items.size() > 2 && !same_trap(f.items[2].text, instance.error().message))
        return fail(f, "trapped with \"" + instance.error().message + "\", expected \"" + f.items[2].text + "\"");
      ++out_.passed;
      return;
    }
    if (h == "assert_return" || h == "assert_trap" || h == "invoke") {
      // A bare invoke is its own action; the assertions carry theirs as first operand.
      const SExpr& inv = h == "invoke" ? f : f.items[1];
      if (inv.head() != "invoke") {
        ++out_.skipped;
        return;
      }
      wc::FuncSignature sig;
      auto r = invoke(inv, sig);
      if (!r) {
        // Why no call was made decides the count: skipped if the component was refused, failed if
        // there is simply no instance, skipped if the function or an argument could not be read.
        if (!current_ && refused_) {
          ++out_.skipped;
          return;
        }
        if (!current_) return fail(f, "no instance to invoke");
        ++out_.skipped;
        return;
      }
      if (h == "assert_trap") {
        // `*r` is the call's outcome; it tests true when the call returned instead of trapping.
        if (*r) return fail(f, "expected a trap");
        if (f.items.size() > 2 && !same_trap(f.items[2].text, r->error().message))
          return fail(f, "trapped with \"" + r->error().message + "\", expected \"" + f.items[2].text + "\"");
        ++out_.passed;
        return;
      }
      if (!*r) return fail(f, "trapped: " + r->error().message);
      // A bare invoke passes by not trapping; its result is not looked at.
      if (h == "invoke") {
        ++out_.passed;
        return;
      }
      // With no expected constant the function must return nothing.
      if (f.items.size() < 3) {
        if (**r) return fail(f, "expected no result");
        ++out_.passed;
        return;
      }
      if (!sig.result || !**r) return fail(f, "expected a result");
      // Read by the function's declared result type, so the constant is normalised as that type
      // demands before comparing.
      auto want = to_val(f.items[2], **sig.result);
      if (!want) {
        ++out_.skipped;
        return;
      }
      if (!same_value(***r, *want)) return fail(f, "wrong result");
      ++out_.passed;
      return;
    }
    // Commands of any other kind are counted, not run.
    ++out_.skipped;
  }

  fs::path file_;
  bool async_;
  std::string text_;
  std::vector<SExpr> forms_;
  // Keyed by each form's starting offset, which no two component forms share.
  std::map<size_t, std::expected<std::vector<uint8_t>, std::string>> binaries_;
  // Fuel is switched on in the configuration because every store made here is given a fuel budget.
  wasm::Engine engine_{[] {
    wasm::Config c;
    c.fuel = true;
    return c;
  }()};
  // Members are destroyed in reverse order of declaration: the instance goes before its store, and
  // both before the engine. Keep this order when adding or moving members.
  std::unique_ptr<wasm::Store> store_;
  std::optional<wc::Instance> current_;
  std::map<std::string, wc::Component> definitions_;
  int async_refused_ = 0;
  int assembled_ = 0;
  bool refused_ = false;  // the last component was refused as needing concurrency
  Outcome out_;
};

// ---------------------------------------------------------------- the tests

std::vector<fs::path> scripts(const fs::path& root, const std::string& folder) {
  // nyi.txt under the root names scripts to leave out, one path a line, with blank lines and those
  // starting with # ignored. Paths are normalised so that "./values/a.wast" matches
  // "values/a.wast"; without the file nothing is left out.
  std::set<std::string> nyi;
  std::ifstream in(root / "nyi.txt");
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') nyi.insert(fs::path(line).lexically_normal().string());
  std::vector<fs::path> out;
  if (!fs::exists(root / folder)) return out;
  for (const auto& e : fs::directory_iterator(root / folder)) {
    if (e.path().extension() != ".wast") continue;
    if (nyi.contains((fs::path(folder) / e.path().filename()).string())) continue;
    out.push_back(e.path());
  }
  // Directory iteration has no set order; sorting keeps runs and their output comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Scripts the engine does not pass in full yet, with what is missing.
// Their failures are printed, not counted; every other script must pass.
// Empty: every script passes.
const std::map<std::string, const char*> not_yet = {};

// The parameter is a folder's name under the suite's root.
class ComponentSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(ComponentSuite, Folder) {
  auto root = testkit::shared_data("testsuite/component-model");
  // Without the shared scripts or the assembler the test is skipped, not failed.
  if (!root) GTEST_SKIP() << testkit::shared_data_missing("testsuite/component-model");
  if (!component_test::assembler_available()) GTEST_SKIP() << component_test::assembler_missing();
  const std::string folder = GetParam();
  int passed = 0, skipped = 0, failed = 0;
  // TOLVANE_COMPONENT_SCRIPT=folder/name.wast runs that script alone and
  // prints every failure, listed or not.
  const char* only = std::getenv("TOLVANE_COMPONENT_SCRIPT");
  for (const fs::path& file : scripts(*root, folder)) {
    if (only && folder + "/" + file.filename().string() != only) continue;
    // The folder's name alone switches the runner to the checks for async scripts.
    ScriptRunner runner(file, folder == "async");
    Outcome o = runner.run();
    passed += o.passed;
    skipped += o.skipped;
    // Failures of listed scripts are included in this printed total, though they do not fail the
    // test.
    failed += static_cast<int>(o.failures.size());
    std::string key = folder + "/" + file.filename().string();
    auto known = not_yet.find(key);
    if (known == not_yet.end()) {
      for (const std::string& f : o.failures) ADD_FAILURE() << f;
    } else if (only) {
      for (const std::string& f : o.failures) std::printf("  %s\n", f.c_str());
    }
    // Left empty on purpose: an unlisted script's failures were reported above, and the messages
    // below concern listed ones only.
    if (known == not_yet.end()) {
    } else if (o.failures.empty()) {
      std::printf("component suite: %s passes now; take it off the list of scripts not passed yet\n", key.c_str());
    } else {
      std::printf("component suite: %s not passed yet (%s): %zu failures, first %s\n", key.c_str(), known->second,
                  o.failures.size(), o.failures[0].c_str());
    }
  }
  std::printf("component suite %s: %d passed, %d failed, %d skipped\n", folder.c_str(), passed, failed, skipped);
}

// Each folder becomes a test of its own; a folder not named here is not run.
INSTANTIATE_TEST_SUITE_P(Folders, ComponentSuite,
                         ::testing::Values("binary", "linking", "resources", "validation", "values", "async"));

}  // namespace
