#include "workspace/path_guard.hpp"

#include <string>

namespace vorn::workspace {

std::string_view reason(PathRefusal refusal) {
  switch (refusal) {
    case PathRefusal::Empty: return "empty path";
    case PathRefusal::ParentDir: return "parent-directory (`..`) component";
    case PathRefusal::Absolute: return "absolute path";
    case PathRefusal::Prefix: return "drive or UNC prefix";
    case PathRefusal::NamesNoFile: return "path names no file";
    case PathRefusal::VornFolder: return "Vorn's own `.vorn` folder";
    case PathRefusal::NulByte: return "NUL byte in path";
  }
  return "unknown refusal";
}

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_vorn_name(std::string_view piece) {
  while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) piece.remove_suffix(1);
  if (piece.size() != 5) return false;
  static constexpr std::string_view vorn = ".vorn";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = piece[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != vorn[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<void, PathRefusal> check_space_relative_path(std::string_view relative) {
  if (relative.empty()) return std::unexpected(PathRefusal::Empty);
  // A NUL would cut the path short where the operating system reads it.
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(PathRefusal::NulByte);

  std::string copy(relative);
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }

  // Prefix and root come before any component test ("/../x" is absolute).
  if (copy.size() >= 2) {
    if (copy[0] == '/' && copy[1] == '/') return std::unexpected(PathRefusal::Prefix);
    if (copy[1] == ':' && ascii_letter(copy[0])) return std::unexpected(PathRefusal::Prefix);
  }
  if (copy[0] == '/') return std::unexpected(PathRefusal::Absolute);

  bool names_something = false;
  std::string_view rest = copy;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == ".") {
      // names nothing
    } else if (piece == "..") {
      return std::unexpected(PathRefusal::ParentDir);
    } else {
      names_something = true;
      if (is_vorn_name(piece)) return std::unexpected(PathRefusal::VornFolder);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!names_something) return std::unexpected(PathRefusal::NamesNoFile);

  // The platform's own grammar has nothing left to add here: on this platform a path has no
  // drive or UNC prefix, its only root is a leading '/' (refused above) and its components are
  // the '/' pieces already walked.
  return {};
}

std::expected<std::filesystem::path, PathRefusal> resolve_in_space(const std::filesystem::path& space_root,
                                                                   std::string_view relative) {
  if (auto ok = check_space_relative_path(relative); !ok) return std::unexpected(ok.error());
  std::string joined(relative);
  for (char& c : joined) {
    if (c == '\\') c = '/';
  }
  return space_root / joined;
}

}  // namespace vorn::workspace
