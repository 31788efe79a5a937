// The local executor: dispatch, the shared routines, and the handlers of files, folders and
// spaces.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "agents/agents.hpp"
#include "core/executor_internal.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/system.hpp"
#include "sync/sync.hpp"
#include "trash.hpp"
#include "util/utf8.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::core {

using namespace detail;

// Keeps the registry's mounted list as a snapshot taken at construction. Spaces registered
// afterwards are not in it, which is why is_space_folder() and enclosing_space() also load the
// registry from the data directory.
VornCore::VornCore(std::filesystem::path dir, workspace::SpacesRegistry registry, sync::EventSink sink)
    : mounted(std::move(registry.mounted)), data_dir(std::move(dir)),
      anti_loop(std::make_shared<workspace::AntiLoop>()), event_sink(std::move(sink)),
      start_sync(default_sync_starter()), notice([](const std::string& text) {
        // The text is written by length rather than as a format string, so a '%' in a path or an
        // error message prints as it is. The flush matters for a text that does not end in a
        // newline, which could otherwise stay in the buffer.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }) {}

std::shared_ptr<VornCore> make_vorn_core(std::filesystem::path data_dir, workspace::SpacesRegistry registry,
                                         sync::EventSink event_sink) {
  return std::make_shared<VornCore>(std::move(data_dir), std::move(registry), std::move(event_sink));
}

// The core is shared, but the current-space slot is new for each transport. Two transports on one
// core therefore see the same sync service, while a SetCurrentSpace on one leaves the other's own
// space as it was.
LocalTransport::LocalTransport(std::shared_ptr<VornCore> core)
    : core_(std::move(core)), space_(std::make_shared<CurrentSpaceSlot>()) {}

std::shared_ptr<CommandTransport> make_local_transport(std::shared_ptr<VornCore> core) {
  return std::make_shared<LocalTransport>(std::move(core));
}

namespace {

// An input/output error that names the file or folder it is about.
CoreError io_error_at(const std::error_code& ec, const fs::path& path) {
  IoFailure failure = IoFailure::from(ec);
  failure.path = path.string();
  return CoreError::from_io(std::move(failure));
}

// Takes both arguments by value so that they live in this coroutine's frame. The handlers receive
// them by reference, which holds because each handler is awaited here before the frame ends.
asio::awaitable<CommandResult> run_request(Ctx ctx, CommandRequest request) {
  // The numbers must agree with the request's variant, since the handlers pick the alternative by
  // type. A number routed to the wrong handler ends in that handler's final "not yet implemented"
  // answer, and one not listed here goes to handle_trash_and_more().
  switch (request.discriminant()) {
    case 1:
    case 3:
    case 4:
    case 7:
      co_return err(CoreError::command("Command not yet implemented: " + discriminant_text(request.discriminant())));
    case 0:
    case 2:
    case 5:
    case 6:
    case 26:
    case 18:
    case 19: co_return co_await handle_files(ctx, request);
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: co_return co_await handle_sync(ctx, request);
    default: co_return co_await handle_trash_and_more(ctx, request);
  }
}

}  // namespace

asio::awaitable<CommandResult> LocalTransport::execute(CommandRequest request) {
  // The computation holds its own references, so it may outlive this transport.
  return run_request(Ctx{core_, space_}, std::move(request));
}

// Builds the link by percent-encoding each byte of the path outside letters, digits and "-._~";
// the slash is encoded as well. The path "a b/é" becomes "a%20b%2F%C3%A9", because "é" is the two
// UTF-8 bytes C3 and A9. The app name is appended unencoded.
std::string core_app_link(std::string_view app, std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "vorn://";
  out += app;
  out += "/?path=";
  // The byte must be unsigned: with a signed char, a byte from 0x80 up would be negative and the
  // shift below would index before the start of the digit table.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: a space is 0x20, which gives the digits
      // 2 and 0.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace detail {

// Works on the text alone, without touching the disk: "/a/./b/../c/" becomes "/a/c". Links are not
// resolved, so a check that must see through them needs canonical_through_existing() as well.
fs::path normal(const fs::path& path) {
  fs::path n = path.lexically_normal();
  // lexically_normal() keeps a trailing slash, which would count as an extra empty component when
  // paths are compared. The size test leaves the root "/" whole.
  std::string text = n.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Compares whole components, so "/data/ab" is not within "/data/a", which a plain text prefix test
// would accept. A path is within itself.
bool within(const fs::path& path, const fs::path& base) {
  const fs::path p = normal(path);
  const fs::path b = normal(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    // The end test has to come first: for the path "/data" and the base "/data/a" the path runs
    // out at the second step, and its iterator must not be read there.
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

// Serves paths that need not exist yet, such as the destination of a rename. Links in the existing
// part are resolved; if the lookup fails, the result is the merely lexical form, so callers get a
// comparable path in either case.
fs::path canonical_through_existing(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  if (ec) return normal(path);
  return normal(result);
}

// Copies each value out under its read lock and lets that lock go before taking the next, so the
// two slots are not held at once. The caller gets a snapshot that a later change of space does not
// alter.
asio::awaitable<std::optional<std::string>> current_space(const Ctx& ctx) {
  std::optional<std::string> space;
  {
    auto own = co_await ctx.space->read();
    space = *own;
  }
  if (!space) {
    auto shared = co_await ctx.core->current_space.read();
    space = *shared;
  }
  co_return space;
}

asio::awaitable<CoreExpected<std::string>> require_current_space(const Ctx& ctx) {
  std::optional<std::string> space = co_await current_space(ctx);
  if (!space) co_return err(CoreError::workspace("No current space. Run 'use <space-path>' first."));
  co_return *space;
}

asio::awaitable<CoreExpected<fs::path>> resolve_path_in_space(const Ctx& ctx, std::string relative) {
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  // Joining with an absolute path drops the left side: "/data/s" joined with "/etc/hosts" is
  // "/etc/hosts". The within() test below is what refuses such a path.
  const fs::path joined = fs::path(*space) / relative;
  std::error_code ec;
  // canonical() needs an existing target, so a missing file ends here with an input/output error.
  // Because links and ".." are resolved before the containment test, a link inside the space that
  // points out of it is refused too.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) co_return err(io_error_at(ec, joined));
  // The space is normalised only as text here, while the path has its links resolved. The stored
  // space should therefore be in canonical form, or paths that do belong to it are refused.
  if (!within(canonical, fs::path(*space))) co_return err(CoreError::path_validation("Path traversal attempt"));
  co_return canonical;
}

// Has to run before the move or delete, because the walk lists the files at their old place. For a
// move from "/s/a" to "/s/b", the file "/s/a/x.txt" is expected at both "/s/a/x.txt" and
// "/s/b/x.txt"; without a destination only the old paths are noted.
void note_own_write(workspace::AntiLoop& anti_loop, const std::string& path,
                    const std::optional<std::string>& destination) {
  workspace::anti_loop_expect_write(anti_loop, path);
  if (destination) workspace::anti_loop_expect_write(anti_loop, *destination);
  for (const auto& file : sync::walk_folder_files(path)) {
    const std::string text = file.string();
    if (destination && text.starts_with(path)) {
      // The part of the file's path after the folder's own is appended to the destination, so
      // "/s/a/sub/x" under "/s/a" gives "/s/b/sub/x".
      workspace::anti_loop_expect_write(anti_loop, *destination + text.substr(path.size()));
    }
    workspace::anti_loop_expect_write(anti_loop, text);
  }
}

}  // namespace detail

namespace {

CoreError io_error(int code, const fs::path& path) { return CoreError::from_io(IoFailure::os_at(code, path.string())); }

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // Well-formed text, the common case, is returned unchanged. The loop below runs only when at
  // least one byte has to be replaced.
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx
    // is 3 and 11110xxx is 4. A continuation byte or another value gives 0 and is replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test also catches a sequence cut off at the end of the text. The validity check
    // is still needed, since a proper lead byte may be followed by bytes that do not continue it.
    if (len > 0 && i + len <= bytes.size() && util::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so that a valid character right after a bad lead byte is kept:
      // the bytes C3 41 give U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// Unlike names in a listing, file contents are not repaired: a file that is not valid UTF-8 gives
// an error instead of text that differs from what is on disk.
CoreExpected<std::string> read_text_file(const fs::path& path) {
  auto bytes = platform::read_file(path);
  // A read error without a system code is reported as EIO, so that the answer does not carry 0,
  // which stands for success.
  if (!bytes) return err(io_error(bytes.error().code != 0 ? bytes.error().code : EIO, path));
  if (!util::is_valid_utf8(*bytes)) {
    return err(CoreError::from_io(IoFailure::custom(IoKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::move(*bytes);
}

CoreExpected<std::vector<FileEntry>> list_folder(const fs::path& folder, const fs::path& space) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return err(io_error(errno, folder));
  std::vector<FileEntry> entries;
  for (;;) {
    // readdir() returns null both at the end and on failure. Only errno tells the two apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // The code is saved before closedir(), which may itself change errno.
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return err(io_error(code, folder));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path full = folder / name;
    struct stat st {};
    // lstat() describes a link itself, not its target. A link to a folder is therefore listed as
    // neither a folder nor a sized file, and a dangling link does not fail the listing.
    if (::lstat(full.c_str(), &st) != 0) {
      const int code = errno;
      ::closedir(dir);
      return err(io_error(code, full));
    }
    // Entries are named from the space's root, not from the listed folder: "x.txt" in "/s/docs" is
    // reported as "docs/x.txt". This requires both paths to be in the same normal form, which
    // list_directory() sees to.
    const fs::path relative = full.lexically_relative(space);
    if (relative.empty() || *relative.begin() == "..") {
      ::closedir(dir);
      return err(CoreError::path_strip());
    }
    FileEntry entry;
    entry.name = lossy_utf8(name);
    entry.path = lossy_utf8(relative.string());
    entry.is_directory = S_ISDIR(st.st_mode);
    if (S_ISREG(st.st_mode)) entry.size = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(entry));
  }
  return entries;
}

CoreExpected<std::string> working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return err(CoreError::from_io(IoFailure::from(ec)));
  return cwd.string();
}

CoreError refused(workspace::PathRefusal refusal) {
  return CoreError::path_validation(std::string(workspace::reason(refusal)));
}

// ---- handlers -----------------------------------------------------------------------------------

asio::awaitable<CoreExpected<CommandResponse>> read_file(const Ctx& ctx, CommandRequest::ReadFile req) {
  auto path = co_await resolve_path_in_space(ctx, req.path);
  if (!path) co_return err(path.error());
  // The job gets its own copy of the path, and the read runs on the blocking pool so that a slow
  // disk does not hold up the coroutines. The other handlers hand their disk work to the pool in
  // the same way.
  auto work = [p = *path] { return read_text_file(p); };
  auto text = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!text) co_return err(text.error());
  co_return CommandResponse::FileContent{std::move(*text)};
}

asio::awaitable<CoreExpected<CommandResponse>> list_directory(const Ctx& ctx, CommandRequest::ListDirectory req) {
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  const fs::path root(*space);
  const fs::path folder = normal(req.path ? root / *req.path : root);
  // A first test on the text alone: with the root "/s", the path "../t" becomes "/t" and is
  // refused, while "a/../b" becomes "/s/b" and passes. A folder that does not exist gets past it
  // and is reported by opendir().
  if (!within(folder, root)) co_return err(CoreError::path_validation("Path outside space"));
  // A link inside the space must not lead the listing out of it.
  if (!within(canonical_through_existing(folder), canonical_through_existing(root))) {
    co_return err(CoreError::path_validation("Path outside space"));
  }
  // The listing uses the lexical folder, not the resolved one. Under a link "l" to another folder
  // of the space, the entries therefore keep paths such as "l/x.txt", as the caller typed them.
  auto work = [folder, root] { return list_folder(folder, normal(root)); };
  auto entries = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!entries) co_return err(entries.error());
  co_return CommandResponse::DirectoryListing{std::move(*entries)};
}

asio::awaitable<CoreExpected<CommandResponse>> list_spaces(const Ctx& ctx) {
  auto mounted = ctx.core->mounted;
  auto work = [mounted]() -> CoreExpected<std::vector<SpaceInfo>> {
    std::vector<SpaceInfo> spaces;
    for (const auto& entry : mounted) {
      SpaceInfo info;
      info.path = entry.path;
      info.mounted = true;
      if (auto config = workspace::WorkspaceConfig::load(entry.path)) {
        info.id = config->id;
        info.name = config->name;
      } else {
        // A space whose configuration cannot be loaded stays in the list, with a placeholder id
        // and the last component of its path as its name: "/data/Notes/" shows as "Notes". A path
        // without a last component, such as "/", is shown whole.
        info.id = "unknown";
        const fs::path p(entry.path);
        std::string last = normal(p).filename().string();
        info.name = last.empty() ? entry.path : last;
      }
      spaces.push_back(std::move(info));
    }
    return spaces;
  };
  auto spaces = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!spaces) co_return err(spaces.error());
  co_return CommandResponse::SpacesList{std::move(*spaces)};
}

// The nearest folder above `folder` that is a space (it holds a space configuration, or the
// registry names it), compared by canonical paths.
std::optional<fs::path> enclosing_space(const fs::path& folder, const fs::path& data_dir,
                                        const std::vector<workspace::MountEntry>& mounted) {
  std::vector<fs::path> registered;
  for (const auto& entry : mounted) registered.push_back(canonical_through_existing(entry.path));
  for (const auto& entry : workspace::SpacesRegistry::load(data_dir).mounted) {
    registered.push_back(canonical_through_existing(entry.path));
  }
  const fs::path wanted = canonical_through_existing(folder);
  std::error_code ec;
  // The walk starts at the parent, so the folder itself is not tested; create_space() deals with
  // that case on its own. For "/data/s/a" it looks at "/data/s", "/data" and "/" in turn.
  for (fs::path up = wanted.parent_path(); !up.empty(); up = up.parent_path()) {
    if (fs::is_regular_file(workspace::workspace_config_path(up), ec)) return up;
    if (std::find(registered.begin(), registered.end(), up) != registered.end()) return up;
    // The parent of "/" is "/" again, so without this test the loop would not end once it reached
    // the root.
    if (up == up.parent_path()) break;
  }
  return std::nullopt;
}

asio::awaitable<CoreExpected<CommandResponse>> create_space(const Ctx& ctx, CommandRequest::CreateSpace req) {
  auto work = [req, data_dir = ctx.core->data_dir]() -> CoreExpected<std::string> {
    fs::path folder;
    if (req.path) {
      folder = *req.path;
    } else {
      auto documents = platform::documents_dir();
      folder = (documents ? *documents : data_dir) / "Vorn" / req.name;
    }
    std::error_code ec;
    // Two forms of the path are kept: the absolute lexical one is created, registered and shown in
    // messages, while the canonical one serves the comparisons, so that a second name for the same
    // folder through a link is recognised.
    folder = normal(fs::absolute(folder, ec));
    // A space is created once, and never inside another one: the outer space would sync the
    // inner one's files as its own. Both are refused before anything is written. A space folder
    // that the registry does not name yet (copied here, or a lost registry) is registered again.
    const fs::path wanted = canonical_through_existing(folder);
    for (const auto& entry : workspace::SpacesRegistry::load(data_dir).mounted) {
      if (canonical_through_existing(entry.path) != wanted) continue;
      auto config = workspace::WorkspaceConfig::load(folder);
      return err(CoreError::workspace("'" + folder.string() + "' is already a space" +
                                      (config ? " ('" + config->name + "', id " + config->id + ")" : std::string())));
    }
    // The list argument is left empty because enclosing_space() loads the registry itself; the
    // core's start-up snapshot is not consulted here.
    if (auto outer = enclosing_space(folder, data_dir, {})) {
      return err(CoreError::workspace("'" + folder.string() + "' is inside the space '" + outer->string() +
                                      "'; a space cannot hold another space"));
    }
    fs::create_directories(folder, ec);
    if (ec) return err(io_error_at(ec, folder));
    std::string space_id;
    // An existing configuration is left untouched, so the space keeps its stored id and name, and
    // the name in the request is not applied.
    if (fs::exists(workspace::workspace_config_path(folder), ec)) {
      auto config = workspace::WorkspaceConfig::load(folder);
      space_id = config ? config->id : platform::uuid_v4();
    } else {
      workspace::WorkspaceConfig config;
      config.id = platform::uuid_v4();
      config.name = req.name;
      config.icon = "📁";
      config.created_at = workspace::utc_now_rfc3339();
      config.owner_user_id = "cli";
      config.owner_label = "CLI";
      if (auto saved = workspace::WorkspaceConfig::save(folder, config); !saved) {
        return err(CoreError::workspace(saved.error()));
      }
      space_id = config.id;
    }
    // The AI agents' skill files; a failed installation never fails the creation of the space.
    (void)agents::install_project_skills(folder);
    // Registering comes last, so the registry does not name a folder before its configuration is
    // written. If it fails, the configuration stays on disk, and a repeated request takes the
    // branch above and registers the same space.
    if (auto mounted = workspace::mount_space_in_registry(data_dir, folder); !mounted) {
      return err(CoreError::workspace(mounted.error()));
    }
    return space_id;
  };
  auto id = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!id) co_return err(id.error());
  co_return CommandResponse::SpaceCreated{std::move(*id)};
}

// A folder holding "workspace.json", or one of the registered spaces (those read at start-up
// and those registered since, compared by their canonical paths).
bool is_space_folder(const std::string& folder, const fs::path& data_dir,
                     const std::vector<workspace::MountEntry>& mounted) {
  std::error_code ec;
  if (fs::is_regular_file(workspace::workspace_config_path(folder), ec)) return true;
  const fs::path wanted = canonical_through_existing(folder);
  auto names_it = [&](const std::vector<workspace::MountEntry>& entries) {
    for (const auto& entry : entries) {
      if (canonical_through_existing(entry.path) == wanted) return true;
    }
    return false;
  };
  // The start-up list is tried first; the registry is read from disk only when that list does not
  // name the folder.
  return names_it(mounted) || names_it(workspace::SpacesRegistry::load(data_dir).mounted);
}

asio::awaitable<CoreExpected<CommandResponse>> set_current_space(const Ctx& ctx, CommandRequest::SetCurrentSpace req) {
  auto cwd = working_directory();
  if (!cwd) co_return err(cwd.error());
  std::string stored;
  if (req.space_path == ".") {
    stored = *cwd;
  } else {
    // This local hides the helper joined() inside this block only; the await further down calls
    // the function. An absolute path replaces the working directory in the join.
    const fs::path joined = fs::path(*cwd) / req.space_path;
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    // A path that cannot be resolved is kept as typed, so that the stat() below fails on it and
    // the error names it.
    stored = ec ? joined.string() : canonical.string();
  }
  // The current space is the root every later path of this caller resolves against, so it must
  // be a space: a folder holding a space configuration, or one the registry names. A bare
  // "/etc" would otherwise let an agent on the MCP server read and list any folder.
  auto check = [folder = stored, data_dir = ctx.core->data_dir, mounted = ctx.core->mounted]() -> CoreExpected<bool> {
    // A registered space whose folder is gone is no context: every later command would answer
    // for a folder that is not there (an empty trash, an empty listing).
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return err(io_error(errno, folder));
    if (!S_ISDIR(st.st_mode)) return err(io_error(ENOTDIR, folder));
    return is_space_folder(folder, data_dir, mounted);
  };
  auto is_space = co_await joined(runtime::spawn_blocking(std::move(check)));
  if (!is_space) co_return err(is_space.error());
  if (!*is_space) {
    co_return err(CoreError::workspace("'" + stored +
                                       "' is not a space: it holds no space configuration (.vorn/workspace.json) "
                                       "and is not a registered space"));
  }
  {
    // Only the transport's own slot is written; the core's shared current space stays as it is.
    // Since current_space() asks the own slot first, the change takes effect for this caller
    // alone.
    auto slot = co_await ctx.space->write();
    *slot = stored;
  }
  co_return CommandResponse::Success{"Space context set to '" + stored + "'"};
}

asio::awaitable<CoreExpected<CommandResponse>> rename_folder(const Ctx& ctx, CommandRequest::RenameFolder req) {
  if (auto ok = workspace::check_space_relative_path(req.old_relative_path); !ok) co_return err(refused(ok.error()));
  if (auto ok = workspace::check_space_relative_path(req.new_relative_path); !ok) co_return err(refused(ok.error()));
  auto source = co_await resolve_path_in_space(ctx, req.old_relative_path);
  if (!source) co_return err(source.error());
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  const fs::path root(*space);
  const fs::path destination = normal(root / req.new_relative_path);
  // The destination usually does not exist yet, so it cannot go through resolve_path_in_space().
  // The first test refuses ".." in the text, the second a link among its existing parents that
  // leads out of the space.
  if (!within(destination, root) ||
      !within(canonical_through_existing(destination), canonical_through_existing(root))) {
    co_return err(CoreError::path_validation("Destination outside space"));
  }
  std::error_code ec;
  if (!fs::is_directory(*source, ec)) {
    co_return err(CoreError::command("'" + req.old_relative_path + "' is not a folder"));
  }
  auto make_parent = [parent = destination.parent_path()]() -> CoreExpected<bool> {
    std::error_code e;
    fs::create_directories(parent, e);
    if (e) return err(io_error_at(e, parent));
    return true;
  };
  auto made = co_await joined(runtime::spawn_blocking(std::move(make_parent)));
  if (!made) co_return err(made.error());

  // The read lock is held to the end of the handler. Starting, stopping and switching sync need
  // the write lock, so the manager cannot be replaced between noting the writes and telling the
  // peers.
  auto slot = co_await ctx.core->sync_slot.read();
  std::shared_ptr<sync::SpaceSyncManager> manager = *slot ? (*slot)->manager() : nullptr;
  if (manager && manager->anti_loop) note_own_write(*manager->anti_loop, source->string(), destination.string());
  auto move = [from = *source, to = destination]() -> CoreExpected<bool> {
    // rename() moves the folder in one step and fails across file systems instead of copying. An
    // existing destination folder is replaced only if it is empty.
    if (::rename(from.c_str(), to.c_str()) != 0) return err(io_error(errno, from));
    return true;
  };
  auto moved = co_await joined(runtime::spawn_blocking(std::move(move)));
  if (!moved) co_return err(moved.error());
  // The peers are told after the rename has succeeded, so a failed one announces nothing. They get
  // the paths relative to the space, not this device's absolute ones.
  if (manager) {
    auto telling = sync::notify_folder_renamed(*manager, req.old_relative_path, req.new_relative_path);
    auto told = co_await std::move(telling);
    if (!told) co_return err(CoreError::sync(told.error()));
  }
  co_return CommandResponse::Success{"Renamed folder '" + req.old_relative_path + "' -> '" + req.new_relative_path +
                                     "'"};
}

asio::awaitable<CoreExpected<CommandResponse>> delete_folder(const Ctx& ctx, CommandRequest::DeleteFolder req) {
  if (auto ok = workspace::check_space_relative_path(req.relative_path); !ok) co_return err(refused(ok.error()));
  auto folder = co_await resolve_path_in_space(ctx, req.relative_path);
  if (!folder) co_return err(folder.error());
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    co_return err(CoreError::command("'" + req.relative_path + "' is not a folder"));
  }
  auto slot = co_await ctx.core->sync_slot.read();
  // Without a running sync the manager is null: the folder still goes to the trash, but no writes
  // are noted and no peer is told.
  std::shared_ptr<sync::SpaceSyncManager> manager = *slot ? (*slot)->manager() : nullptr;
  if (manager && manager->anti_loop) note_own_write(*manager->anti_loop, folder->string(), std::nullopt);
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  auto move = [root = *space, relative = req.relative_path]() -> CoreExpected<bool> {
    // The folder is moved to the space's trash rather than erased. The trash receives the root and
    // the relative path separately, not the canonical path resolved above.
    auto moved = trash::move_to_trash(root, relative, trash::TrashCause::CliFolderDelete);
    if (!moved) return err(CoreError::command("could not delete '" + relative + "': " + moved.error().display()));
    return true;
  };
  auto moved = co_await joined(runtime::spawn_blocking(std::move(move)));
  if (!moved) co_return err(moved.error());
  if (manager) {
    auto telling = sync::notify_folder_deleted(*manager, req.relative_path);
    auto told = co_await std::move(telling);
    if (!told) co_return err(CoreError::sync(told.error()));
  }
  co_return CommandResponse::Success{"Deleted folder '" + req.relative_path + "'"};
}

}  // namespace

namespace detail {

// Tries the alternatives by type and moves the matching one out of the request, which must not be
// used afterwards. A new file command needs both a case in run_request() and a line here.
asio::awaitable<CoreExpected<CommandResponse>> handle_files(const Ctx& ctx, CommandRequest& request) {
  auto& v = request.value;
  if (auto* r = std::get_if<CommandRequest::ReadFile>(&v)) co_return co_await read_file(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::ListDirectory>(&v)) co_return co_await list_directory(ctx, std::move(*r));
  if (std::holds_alternative<CommandRequest::ListSpaces>(v)) co_return co_await list_spaces(ctx);
  if (auto* r = std::get_if<CommandRequest::CreateSpace>(&v)) co_return co_await create_space(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::SetCurrentSpace>(&v)) {
    co_return co_await set_current_space(ctx, std::move(*r));
  }
  if (auto* r = std::get_if<CommandRequest::RenameFolder>(&v)) co_return co_await rename_folder(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::DeleteFolder>(&v)) co_return co_await delete_folder(ctx, std::move(*r));
  co_return err(CoreError::command("Command not yet implemented: " + discriminant_text(request.discriminant())));
}

}  // namespace detail
}  // namespace vorn::core
