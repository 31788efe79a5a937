/*
 * Gives the command bodies their shared ground: error texts, text clean-up, finding a space's
 * folder by id, and turning a space-relative path into a full one that stays in the space.
 * resolve_beneath is the gate for such paths; it checks the text first and the links on disk
 * second. join_full only joins text and checks nothing, so it does not replace that gate.
 */
#include "commands/common.hpp"

#include "app.hpp"
#include "core/error.hpp"
#include "core/transport.hpp"
#include "paths.hpp"
#include "util/utf8.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/identity.hpp"
#include "workspace/operations.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::desktop::commands {

std::string os_error(int code) { return core::IoFailure::os(code).display(); }

std::string os_error(const std::error_code& ec) { return core::IoFailure::from(ec).display(); }

// Valid text is copied unchanged; only invalid text goes through decoding and encoding, which puts
// in the replacement characters.
std::string lossy(std::string_view text) {
  if (util::is_valid_utf8(text)) return std::string(text);
  return util::encode_utf8(util::decode_utf8(text));
}

// Works on code points, so a white space character of several bytes is removed whole. For U+3000
// followed by "a b" and a space there are five code points; `b` stops at 1 and `e` at 4, leaving
// "a b". Text of white space alone becomes empty.
std::string trim_unicode(std::string_view text) {
  std::u32string chars = util::decode_utf8(text);
  std::size_t b = 0, e = chars.size();
  while (b < e && paths::is_unicode_whitespace(chars[b])) ++b;
  while (e > b && paths::is_unicode_whitespace(chars[e - 1])) --e;
  return util::encode_utf8(std::u32string_view(chars).substr(b, e - b));
}

std::expected<fs::path, std::string> app_data_dir_or_error() {
  auto dir = workspace::desktop_app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data dir: " + dir.error());
  return *dir;
}

// Reads each mounted space's configuration from disk until one matches, so the cost grows with the
// registry. A space whose configuration does not load is passed over, and the first match wins.
std::optional<std::string> find_space_path(const fs::path& app_data, std::string_view space_id) {
  auto registry = workspace::SpacesRegistry::load(app_data);
  for (const auto& entry : registry.mounted) {
    auto config = workspace::WorkspaceConfig::load(entry.path);
    if (config && config->id == space_id) return entry.path;
  }
  return std::nullopt;
}

std::shared_ptr<workspace::AntiLoop> anti_loop_of(App& app) {
  if (auto core = app.states().get<core::VornCore>(); core && core->anti_loop) return core->anti_loop;
  // One fallback for the whole process: callers must share it, or a write noted by one would be
  // unknown to the next.
  static auto fallback = std::make_shared<workspace::AntiLoop>();
  return fallback;
}

namespace {

// Compares name by name, not as text: "/a/bc" is not inside "/a/b", although the string begins the
// same. The root counts as inside itself. Nothing is resolved here, so both paths must be
// canonical already.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing separator
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

}  // namespace

// Failures of the link check, including file system errors, refuse the path. The answer is the
// path as resolved from the text, not its canonical form, so that an operation on a link acts on
// the link and not on its target.
std::expected<fs::path, std::string> resolve_beneath(const fs::path& root, std::string_view relative,
                                                     std::string_view verb, bool follow_leaf) {
  if (auto refused = workspace::refuse_path_error(relative, verb)) return std::unexpected(*refused);
  auto full = workspace::resolve_in_space(root, relative);
  if (!full) {
    return std::unexpected("refusing to " + std::string(verb) + " " + std::string(relative) + ": " +
                           std::string(workspace::reason(full.error())));
  }
  // Every folder on the way must stay inside the space once links are followed; the last name
  // itself may be a link (it is what the operation acts on).
  std::error_code ec;
  // The weak form accepts names at the end that do not exist yet, which a path about to be created
  // needs.
  const fs::path canonical_root = fs::weakly_canonical(root, ec);
  // Only the parent is canonicalised, because doing so to the whole path would follow a link in
  // the last name.
  const fs::path parent = ec ? fs::path() : fs::weakly_canonical(full->parent_path(), ec);
  bool ok = !ec && inside(canonical_root, parent);
  // symlink_status looks at the name itself without following it. A last name that does not exist
  // is no link and passes.
  if (ok && follow_leaf && fs::is_symlink(fs::symlink_status(*full, ec))) {
    const fs::path target = fs::weakly_canonical(*full, ec);
    ok = !ec && inside(canonical_root, target);
  }
  if (!ok) {
    return std::unexpected("refusing to " + std::string(verb) + " " + std::string(relative) +
                           ": a symbolic link leads out of the space");
  }
  return *full;
}

std::optional<std::string> refuse_nul(std::string_view path) {
  // The view carries its length, so a zero byte in the middle is found; a system call taking a C
  // string would stop there and act on a shorter path.
  if (path.find('\0') != std::string_view::npos) return std::string(workspace::reason(workspace::PathRefusal::NulByte));
  return std::nullopt;
}

std::string join_full(std::string_view space_path, std::string_view relative) {
  std::string out(space_path);
  // An empty folder adds no separator, which would otherwise turn the relative path into an
  // absolute one.
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

}  // namespace vorn::desktop::commands
