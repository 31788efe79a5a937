#include "paths.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/known_folders.hpp"

namespace vorn::paths {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `i`; an invalid or truncated sequence yields U+FFFD and consumes
// one byte.
char32_t next_scalar(std::string_view s, std::size_t& i, bool& valid) {
  auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    valid = false;
    ++i;
    return kReplacement;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    valid = false;
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    valid = false;
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// glibc's C.UTF-8 locale carries the Unicode simple case mappings.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8_locale();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  locale_t loc = utf8_locale();
  if (!loc) return false;
  auto w = static_cast<wint_t>(c);
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

bool is_case_ignorable(char32_t c) {
  // The common case-ignorable marks: apostrophes, middle dots and combining marks.
  return c == '\'' || c == '.' || c == ':' || c == 0x00B7 || c == 0x2019 || (c >= 0x0300 && c <= 0x036F);
}

std::string env_value(const char* name, bool& set) {
  const char* v = std::getenv(name);
  set = v != nullptr;
  return v ? std::string(v) : std::string();
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  bool valid = true;
  while (i < bytes.size()) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    next_scalar(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool valid = true;
  while (i < text.size()) out.push_back(next_scalar(text, i, valid));
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return encode_utf8(decode_utf8(bytes));
}

std::string unicode_lower(std::string_view text) {
  std::u32string in = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" + COMBINING DOT ABOVE
      append_utf8(out, 'i');
      append_utf8(out, 0x0307);
      continue;
    }
    if (c == 0x03A3) {  // GREEK CAPITAL SIGMA: final form at the end of a word
      bool before = false;
      for (std::size_t j = i; j-- > 0;) {
        if (is_case_ignorable(in[j])) continue;
        before = is_cased(in[j]);
        break;
      }
      bool after = false;
      for (std::size_t j = i + 1; j < in.size(); ++j) {
        if (is_case_ignorable(in[j])) continue;
        after = is_cased(in[j]);
        break;
      }
      append_utf8(out, before && !after ? 0x03C2 : 0x03C3);
      continue;
    }
    append_utf8(out, simple_lower(c));
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

fs::path data_dir() {
  bool set = false;
  std::string value = env_value("VORN_DATA_DIR", set);
  if (set && is_valid_utf8(value)) return fs::path(value);
  if (auto roaming = platform::roaming_app_data_dir()) return *roaming / "io.vorn.app";
  return platform::temp_dir() / "io.vorn.app";
}

fs::path extensions_dir() { return data_dir() / "extensions"; }

std::vector<std::string> list_extension_dirs(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = lossy_utf8(it->path().filename().string());
    std::error_code tec;
    if (!fs::is_directory(it->path(), tec)) continue;  // follows links
    if (name.empty() || name.front() == '.') continue;
    names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

std::string path_match_key(const fs::path& path) {
  std::string text = lossy_utf8(path.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return unicode_lower(text);
}

std::string os_path_key(std::string_view path) {
  std::string text;
  if (path.substr(0, 8) == "\\\\?\\UNC\\") {
    text = "\\\\";
    text += path.substr(8);
  } else if (path.substr(0, 4) == "\\\\?\\") {
    text = std::string(path.substr(4));
  } else {
    text = std::string(path);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

fs::path vorn_dir(const fs::path& space_root) { return space_root / kVornDir; }
fs::path states_dir(const fs::path& space_root) { return space_root / kVornDir / kStatesDir; }

std::expected<void, IoError> ensure_states_dir(const fs::path& space_root) {
  std::error_code ec;
  fs::path dir = states_dir(space_root);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{ec, "Failed to create " + dir.string() + ": " + ec.message()});
  return {};
}

}  // namespace vorn::paths
