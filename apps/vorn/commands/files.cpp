// The front-end's plain file and folder commands (absolute paths, not limited to a space), the
// folder creation that minds names in flight, the Markdown renderer and the front-end's
// diagnostics.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app.hpp"
#include "commands/common.hpp"
#include "commands/watch.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"
#include "util/markdown.hpp"
#include "util/utf8.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/hasher.hpp"
#include "workspace/operations.hpp"

namespace vorn::desktop::commands {

namespace {

// Carries out file commands directly on the paths given, with system error codes turned into text
// for the front-end. A typical body opens a logging span, refuses NUL bytes in its paths and then
// calls the function that does the work; folder creation alone runs on the blocking pool. Writing
// and creating a file first announce the change to the anti-loop record and withdraw it when the
// change fails. Commands with nothing to report answer with null.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The span every plain file command runs in.
class FileSpan {
 public:
  // The span lasts as long as this object, so it must be a named local in the body. A missing
  // trace id is logged as an empty string.
  FileSpan(std::string name, const std::optional<std::string>& trace_id)
      : span_(std::move(name), {{"trace_id", trace_id.value_or("")}}) {}

 private:
  log::Span span_;
};

std::string io_text(const platform::IoError& e) { return e.code != 0 ? os_error(e.code) : e.message; }

// Creates the parent folders of `path`, when it has a parent.
std::expected<void, std::string> make_parents(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare name such as "a.txt" has an empty parent, and there is nothing to create for it.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// Looks at the name itself, so a link whose target is gone still counts as taken, where a plain
// fs::exists would say no. A status that cannot be read counts as absent.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// ---- listing -------------------------------------------------------------------------------

util::Json dir_entry_json(const std::string& name, const std::string& path, bool is_dir, std::uint64_t size,
                          std::uint64_t modified) {
  util::Json e = util::Json::object();
  e["name"] = name;
  e["path"] = path;
  e["is_dir"] = is_dir;
  e["size"] = size;
  e["modified"] = modified;
  return e;
}

namespace {

// One row with its sort keys beside the finished entry, so that sorting need not lower the name
// again for each comparison.
struct Listed {
  std::string name;
  std::string lower;
  util::Json entry;
  bool is_dir = false;
};

// Times before 1970 are negative and would wrap to huge values as unsigned, so they become 0.
std::uint64_t secs_since_epoch(const struct stat& st) { return st.st_mtime < 0 ? 0 : std::uint64_t(st.st_mtime); }

CommandResult list_directory(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(path), ec);
  if (ec) return std::unexpected(os_error(ec));
  // Entry paths keep the folder's spelling as requested: "/a" gives "/a/x", and "/" gives "/x"
  // without a doubled slash.
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  std::vector<Listed> rows;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec));
    struct stat st {};
    // lstat describes a link itself: a link to a folder is listed as no folder, with the link's
    // own size and time.
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      return std::unexpected(os_error(errno));
    }
    Listed row;
    // A name that is not valid UTF-8 is converted lossily, because JSON text must be Unicode; such
    // an entry's path may then not lead back to the file.
    row.name = lossy(it->path().filename().string());
    row.lower = paths::unicode_lower(row.name);
    row.is_dir = S_ISDIR(st.st_mode);
    const std::uint64_t size = row.is_dir ? 0 : std::uint64_t(st.st_size);
    row.entry = dir_entry_json(row.name, lossy(prefix + it->path().filename().string()), row.is_dir, size,
                               secs_since_epoch(st));
    rows.push_back(std::move(row));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; the error is caught here instead of passing as a shorter list.
  if (ec) return std::unexpected(os_error(ec));
  // Folders come first, then names without regard to case. The sort is stable, so "A" and "a",
  // which compare equal, keep the order in which they were read.
  std::stable_sort(rows.begin(), rows.end(), [](const Listed& a, const Listed& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;
  });
  util::Json out = util::Json::array();
  for (auto& r : rows) out.push_back(std::move(r.entry));
  return out;
}

// ---- reading and writing -------------------------------------------------------------------

CommandResult read_file(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(io_text(bytes.error()));
  if (!util::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  util::Json out = util::Json::object();
  // A single CRLF anywhere decides it, so a file with mixed endings reports "crlf". The content
  // itself is not converted. The search has to come before the bytes are moved out on the next
  // line.
  out["line_ending"] = bytes->find("\r\n") != std::string::npos ? "crlf" : "lf";
  out["content"] = std::move(*bytes);
  // Keys in the order content, line_ending.
  util::Json ordered = util::Json::object();
  ordered["content"] = std::move(out["content"]);
  ordered["line_ending"] = std::move(out["line_ending"]);
  return ordered;
}

// The file a write lands in: a symbolic link is followed, so the file it names is replaced, not
// the link.
fs::path write_target(const fs::path& given) {
  std::error_code ec;
  // A path that is no link, or does not exist yet, is used as given.
  if (!fs::is_symlink(fs::symlink_status(given, ec))) return given;
  fs::path resolved = fs::weakly_canonical(given, ec);
  return ec ? given : resolved;
}

// Replaces the file's bytes through a "."-prefixed temporary sibling, keeping the mode of an
// existing file.
std::expected<void, std::string> replace_text(const fs::path& target, std::string_view content) {
  platform::AtomicWriteOptions options;
  options.temp = platform::TempName::Record;
  options.attempts = 1;
  std::error_code ec;
  // The options keep a pointer to target, which has to stay valid until the write below returns.
  // When there is no regular file yet, there is no mode to keep.
  if (fs::is_regular_file(target, ec)) options.keep_mode_of = &target;
  auto produce = [content](const platform::PieceSink& sink) { sink(content); };
  auto written = platform::write_atomically(target, produce, options);
  if (!written) {
    const auto& e = written.error();
    return std::unexpected(e.code != 0 ? os_error(e.code) : e.message);
  }
  return {};
}

CommandResult write_file(App& app, const std::string& path, const std::string& content) {
  // The link is resolved first, so the announcement, the write and the recorded hash all use one
  // path, that of the file which really changes.
  const std::string target = write_target(path).string();
  auto anti_loop = anti_loop_of(app);
  // Rewriting the bytes a file already holds is no change the watcher reports, so nothing would
  // use up a credit for it, and the leftover credit would swallow the next outside edit.
  const bool unchanged = platform::file_holds(target, content);
  if (!unchanged) workspace::anti_loop_expect_write(*anti_loop, target);
  // Run at once as a lambda so that a failed folder and a failed write end in the same place,
  // where the credit is withdrawn. Unchanged content is written again too.
  auto done = [&]() -> std::expected<void, std::string> {
    if (auto made = make_parents(target); !made) return made;
    return replace_text(target, content);
  }();
  if (!done) {
    // No write happened: a credit left behind would swallow the next real edit.
    if (!unchanged) workspace::anti_loop_withdraw(*anti_loop, target);
    return std::unexpected(done.error());
  }
  if (!unchanged) {
    // The hash takes the full size but only the first kFastHashPrefix bytes, so its cost does not
    // grow with the file.
    const std::string_view prefix = std::string_view(content).substr(0, workspace::kFastHashPrefix);
    written_bytes().record(target, workspace::fast_hash(content.size(), prefix));
  }
  return nullptr;
}

CommandResult create_file(App& app, const std::string& path) {
  if (auto made = make_parents(path); !made) return std::unexpected(made.error());
  // A first check for the plain case, which also refuses a dangling link; the open below settles a
  // race.
  if (exists_nofollow(path)) return std::unexpected("File already exists: " + path);
  if (auto busy = workspace::refuse_name_in_flight(path)) return std::unexpected(*busy);
  auto anti_loop = anti_loop_of(app);
  // Announced before the file exists, because the watcher could report it as soon as open returns.
  workspace::anti_loop_expect_write(*anti_loop, path);
  // O_EXCL makes the check and the creation one step: if another process creates the file after
  // the check above, open fails with EEXIST and that file is not touched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is saved first, since withdrawing the credit may change it.
    const int code = errno;
    workspace::anti_loop_withdraw(*anti_loop, path);
    if (code == EEXIST) return std::unexpected("File already exists: " + path);
    return std::unexpected(os_error(code));
  }
  ::close(fd);
  app.emit("workspace-file-created", util::Json(path));
  return nullptr;
}

CommandResult delete_path(const std::string& path) {
  std::error_code ec;
  // The path's own type is read, so deleting a link to a folder removes the link and leaves the
  // folder's contents alone.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(os_error(ec ? ec : std::error_code(ENOENT, std::system_category())));
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return std::unexpected(os_error(ec));
  return nullptr;
}

CommandResult rename_path(const std::string& old_path, const std::string& new_path) {
  // A POSIX rename silently replaces an existing file, so a taken target is refused. The exception
  // is two spellings of one path, such as "/a/x" and "/a/./x"; if either fails to resolve, the
  // target counts as taken.
  if (exists_nofollow(new_path)) {
    std::error_code a, b;
    const fs::path from = fs::canonical(old_path, a);
    const fs::path to = fs::canonical(new_path, b);
    if (a || b || from != to) return std::unexpected("Target path already exists: " + new_path);
  }
  std::error_code ec;
  fs::rename(old_path, new_path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return nullptr;
}

// Unlike renaming, copying replaces an existing target. Missing parent folders are created first.
CommandResult copy_file(const std::string& src, const std::string& dest) {
  if (auto made = make_parents(dest); !made) return std::unexpected(made.error());
  std::error_code ec;
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(os_error(ec));
  return nullptr;
}

// Tries three places in order: a non-empty HOME, then Android's shared storage, then a Documents
// folder in the app's data directory. An empty HOME counts as unset.
CommandResult get_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return util::Json(lossy(home));
  std::error_code ec;
  const fs::path android("/storage/emulated/0");
  if (fs::exists(android, ec)) {
    const fs::path docs = android / "Documents";
    // An error here is passed over, as the next line checks whether the folder exists and
    // otherwise answers with the storage root.
    fs::create_directories(docs, ec);
    return util::Json(fs::exists(docs, ec) ? docs.string() : android.string());
  }
  auto data = app_data_dir_or_error();
  if (!data) return std::unexpected("Could not determine home directory: " + data.error());
  const fs::path docs = *data / "Documents";
  fs::create_directories(docs, ec);
  // This is the last place to try, so here a failure is reported.
  if (ec) return std::unexpected(os_error(ec));
  return util::Json(lossy(docs.string()));
}

// The absolute-path commands keep their meaning, but a NUL byte never reaches the system.
template <typename F>
CommandResult guarded(std::initializer_list<std::string_view> paths, F run) {
  // System calls take paths as C strings that end at the first NUL, so a path with one inside
  // would act on a shorter path than the one given. All paths are checked before run starts, so a
  // two-path command does nothing when either is refused.
  for (auto p : paths) {
    if (auto refused = refuse_nul(p)) return std::unexpected(*refused);
  }
  return run();
}

// An unknown level is logged as Info, so the message is kept.
log::Level diagnostic_level(std::string_view level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

}  // namespace

// Arguments go by position, paths first. Where a body opens a span, its last optional argument is
// the trace id.
void register_file_bodies() {
  register_body("read_file", SyncBody([](App&, const Args& a) {
                  FileSpan span("read_file", a.opt(1));
                  return guarded({a.str(0)}, [&] { return read_file(a.str(0)); });
                }));
  register_body("write_file", SyncBody([](App& app, const Args& a) {
                  FileSpan span("write_file", a.opt(2));
                  return guarded({a.str(0)}, [&] { return write_file(app, a.str(0), a.str(1)); });
                }));
  register_body("create_directory", SyncBody([](App&, const Args& a) {
                  FileSpan span("create_directory", a.opt(1));
                  return guarded({a.str(0)}, [&]() -> CommandResult {
                    std::error_code ec;
                    fs::create_directories(a.str(0), ec);
                    if (ec) return std::unexpected(os_error(ec));
                    return nullptr;
                  });
                }));
  register_body("path_exists", SyncBody([](App&, const Args& a) -> CommandResult {
                  const std::string& p = a.str(0);
                  // A question about existence is answered with false for an empty path or one
                  // with a NUL byte, not with an error.
                  if (p.empty() || refuse_nul(p)) return false;
                  std::error_code ec;
                  // Follows links, unlike exists_nofollow, so a link whose target is gone does not
                  // exist here.
                  return fs::exists(fs::status(p, ec));
                }));
  register_body("list_directory", SyncBody([](App&, const Args& a) {
                  FileSpan span("list_directory", a.opt(1));
                  return guarded({a.str(0)}, [&] { return list_directory(a.str(0)); });
                }));
  register_body("get_home_dir", SyncBody([](App&, const Args& a) {
                  FileSpan span("get_home_dir", a.opt(0));
                  return get_home_dir();
                }));
  register_body("list_roots", SyncBody([](App&, const Args& a) -> CommandResult {
                  FileSpan span("list_roots", a.opt(0));
                  return util::Json::array({"/"});
                }));
  register_body("copy_file", SyncBody([](App&, const Args& a) {
                  FileSpan span("copy_file", a.opt(2));
                  return guarded({a.str(0), a.str(1)}, [&] { return copy_file(a.str(0), a.str(1)); });
                }));
  register_body("delete_path", SyncBody([](App&, const Args& a) {
                  FileSpan span("delete_path", a.opt(1));
                  return guarded({a.str(0)}, [&] { return delete_path(a.str(0)); });
                }));
  register_body("rename_path", SyncBody([](App&, const Args& a) {
                  FileSpan span("rename_path", a.opt(2));
                  return guarded({a.str(0), a.str(1)}, [&] { return rename_path(a.str(0), a.str(1)); });
                }));
  register_body("create_file", SyncBody([](App& app, const Args& a) {
                  FileSpan span("create_file", a.opt(1));
                  return guarded({a.str(0)}, [&] { return create_file(app, a.str(0)); });
                }));
  register_body("render_markdown", SyncBody([](App&, const Args& a) -> CommandResult {
                  return util::Json(util::render_markdown(a.str(0)));
                }));
  register_body("create_folder_safe", AsyncBody([](App& app, Args a) -> asio::awaitable<CommandResult> {
                  // A copy of its own, because the path is needed again for the event after the
                  // coroutine resumes.
                  std::string path = a.str(0);
                  if (auto refused = refuse_nul(path)) co_return std::unexpected(*refused);
                  auto job = [path]() -> CommandResult {
                    if (exists_nofollow(path) || fs::exists(fs::path(path)))
                      return std::unexpected("A folder or file already exists here: " + path);
                    // Checked before anything is created, so a name in flight is refused without
                    // leaving a folder behind.
                    if (auto busy = workspace::refuse_name_in_flight(path)) return std::unexpected(*busy);
                    std::error_code ec;
                    fs::create_directories(path, ec);
                    if (ec) return std::unexpected(os_error(ec));
                    return nullptr;
                  };
                  auto running = on_blocking_pool(std::move(job));
                  auto done = co_await std::move(running);
                  // The event is sent after the job has finished and only on success; a successful
                  // null answer still tests true here, because the test is on the result and not
                  // on the JSON value.
                  if (done) app.emit("workspace-folder-created", util::Json(path));
                  co_return done;
                }));
  register_body("log_diagnostic", SyncBody([](App&, const Args& a) -> CommandResult {
                  const std::string& tag = a.str(1);
                  // The tag serves both as the message and as a field, and the payload is written
                  // as compact JSON text because the fields hold strings.
                  log::write_to("vorn_lib::commands::diagnostics", diagnostic_level(a.str(0)), "FRONTEND",
                                "frontend_diagnostic", tag,
                                {{"tag", tag}, {"payload", util::write_json_compact(a.json(2))}});
                  return nullptr;
                }));
}

}  // namespace vorn::desktop::commands
