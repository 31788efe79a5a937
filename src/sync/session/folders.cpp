/*
 * Lists what lies below a folder and derives a local folder path for a space from its name. The
 * walk uses an explicit stack and skips directories it cannot resolve or open, so its result can
 * be partial without any error. The naming half reduces the name to one path component, replaces
 * characters and reserved names, and places the result under the documents folder or a given
 * fallback.
 */
#include "sync/session/folders.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "paths.hpp"
#include "platform/known_folders.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

// The result holds subfolders as well as files, but not the starting folder itself.
std::vector<fs::path> walk_folder_files(const fs::path& folder) {
  std::vector<fs::path> result;
  std::vector<fs::path> stack{folder};
  std::set<fs::path> walked;
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (ec) continue;
    // Links can lead back to a folder already visited. Comparing resolved paths walks each real
    // directory once and ends such cycles; the link itself is still listed by its parent.
    if (!walked.insert(canonical).second) continue;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // Built on the path used to get here, not the resolved one, so results stay below the folder
      // the caller passed even through links.
      const fs::path entry = current / it->path().filename();
      result.push_back(entry);
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !type_ec) stack.push_back(entry);
    }
  }
  return result;
}

namespace {

std::u32string trim(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && paths::is_unicode_whitespace(s[b])) ++b;
  while (e > b && paths::is_unicode_whitespace(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

// Compares without regard to ASCII case. COM and LPT count only with one digit from 1 to 9, so
// "com1" matches while "COM0" and "COM10" do not.
bool is_reserved_device_name(std::u32string_view stem) {
  std::string ascii;
  for (char32_t c : stem) {
    if (c >= 0x80) return false;
    ascii.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), ascii) != plain.end()) return true;
  return ascii.size() == 4 && (ascii.starts_with("COM") || ascii.starts_with("LPT")) && ascii[3] >= '1' &&
         ascii[3] <= '9';
}

}  // namespace

std::string safe_space_folder_name(std::string_view space_name) {
  const std::u32string name = paths::decode_utf8(space_name);
  // The last usable part between separators.
  std::vector<std::u32string> parts(1);
  for (char32_t c : name) {
    if (c == U'/' || c == U'\\') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  std::u32string part;
  // Searched from the end: "team/notes/.." gives "notes", as ".." and blank parts are passed over.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::u32string candidate = trim(*it);
    if (!candidate.empty() && candidate != U"." && candidate != U"..") {
      part = std::move(candidate);
      break;
    }
  }
  for (char32_t& c : part) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' ||
        c == U'?' || c == U'|') {
      c = U'_';
    }
  }
  part = trim(part);
  while (!part.empty() && (part.back() == U'.' || part.back() == U' ')) part.pop_back();
  part = trim(part);
  // Reached for names such as "" or "../..", where no part was usable.
  if (part.empty()) return "Shared Space";
  const std::size_t dot = part.find(U'.');
  // Only the text before the first dot is tested, so "con.txt" becomes "_con.txt". Without a dot,
  // find gives npos and the whole name is tested.
  if (is_reserved_device_name(std::u32string_view(part).substr(0, dot))) part.insert(part.begin(), U'_');
  return paths::encode_utf8(part);
}

std::string default_space_folder_name(const fs::path& fallback_base, std::string_view space_name) {
  auto documents = platform::documents_dir();
  const fs::path base = documents ? *documents : fallback_base;
  return (base / "Vorn" / safe_space_folder_name(space_name)).string();
}

}  // namespace vorn::sync
