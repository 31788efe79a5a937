/*
 * Works out the program's folders and turns paths into text keys for comparison. The data folder
 * is looked up afresh on each call, so a changed VORN_DATA_DIR counts from the next one. The match
 * key passes through UTF-8 repair, slash replacement and Unicode lower-casing, while the other key
 * keeps its case. The only state held here is the process-wide locale handle behind the case
 * mappings.
 */
#include "paths.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>

#include "platform/known_folders.hpp"

namespace vorn::paths {

namespace {

using util::append_utf8;

// glibc's C.UTF-8 locale carries the Unicode simple case mappings.
locale_t utf8_locale() {
  // Made on first use, by one thread even when several arrive together, and kept for the life of
  // the process. It is null when neither spelling of the locale is installed, so callers must test
  // it.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t simple_lower(char32_t c) {
  // ASCII is answered without the locale, so these letters still fold where no UTF-8 locale
  // exists; other characters then come back unchanged.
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
    // The form depends on the nearest neighbours that are not case-ignorable. In "ΟΔΟΣ" a cased
    // letter precedes the sigma and none follows, giving U+03C2; in "ΣΟ", or for a sigma alone,
    // nothing cased precedes it, giving U+03C3.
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
  // An error while stepping ends the listing, and the names gathered up to then are still sorted
  // and returned.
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
  // Slashes are unified before the trailing ones are cut, so "\Work\Notes\" and "/work/notes" both
  // give "/work/notes". A bare "/" gives the empty key.
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return unicode_lower(text);
}

std::string os_path_key(std::string_view path) {
  std::string text;
  // The longer prefix must be tested first, because it also begins with the shorter one.
  // "\\?\UNC\srv\share" becomes "//srv/share", and "\\?\C:\a" becomes "C:/a".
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

std::expected<void, platform::IoError> ensure_states_dir(const fs::path& space_root) {
  std::error_code ec;
  fs::path dir = states_dir(space_root);
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(platform::IoError{ec.value(), "Failed to create " + dir.string() + ": " + ec.message()});
  return {};
}

}  // namespace vorn::paths
