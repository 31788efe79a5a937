// Large JSON-lines files page by page: a line index per file, kept in `JsonlCache` until the file
// is invalidated, and one positioned read per page.

#include "commands/jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "commands/common.hpp"
#include "sync/sync.hpp"
#include "workspace/operations.hpp"

namespace vorn::desktop::commands {

namespace {

// Owns one descriptor, so that each early return below closes it. A failed open leaves -1 here,
// which the destructor skips; callers test `get()` right after construction, while `errno` still
// holds the error of the open. Copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path between double quotes, backslashes and quotes escaped.
std::string quoted(const std::string& path) {
  // For example, a"b comes out as "a\"b".
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Normalised by text alone, without touching the disk: `/s/x/../a.jsonl` and `/s/a.jsonl` share
// one entry, and a deleted file still yields its key. Storing and erasing must both go through
// here, or an invalidation would miss the entry.
std::string cache_key(const fs::path& full) { return full.lexically_normal().string(); }

struct Located {
  fs::path full;
};

// The space folder by id and the file beneath it.
std::expected<Located, std::string> locate(const std::string& space_id, const std::string& relative, bool must_exist) {
  if (auto refused = workspace::refuse_path_error(relative, "read")) return std::unexpected(*refused);
  auto data = app_data_dir_or_error();
  if (!data) return std::unexpected(data.error());
  auto folder = find_space_path(*data, space_id);
  // `invalidate_jsonl_cache` recognises this error by its prefix, so the two texts must change
  // together.
  if (!folder) return std::unexpected("Space not found: " + space_id);
  auto full = resolve_beneath(*folder, relative, "read", true);
  if (!full) return std::unexpected(full.error());
  if (must_exist) {
    // With the error code, a failing status call does not throw out of the job.
    std::error_code ec;
    if (!fs::exists(fs::status(*full, ec))) return std::unexpected("File does not exist: " + relative);
  }
  return Located{*full};
}

}  // namespace

// Counts newline bytes, so "a\nb" has 2 rows and "a\nb\n" has 3, the last one empty. An empty file
// keeps the defaults: one row, starting at offset 0.
std::expected<LineIndex, std::string> build_line_index(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("Failed to open file " + quoted(path.string()) + ": " + os_error(errno));
  LineIndex index;
  std::vector<char> buffer(64 * 1024);
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Read error: " + os_error(errno));
    }
    if (got == 0) break;
    const char* p = buffer.data();
    const char* end = p + got;
    while (const void* hit = std::memchr(p, '\n', std::size_t(end - p))) {
      const char* nl = static_cast<const char*>(hit);
      if (index.rows++ % kLineCheckpointRows == 0)
        index.checkpoints.push_back(offset + std::uint64_t(nl - buffer.data()) + 1);
      p = nl + 1;
    }
    // Advanced only once the buffer is scanned, since the checkpoints above add their place in the
    // buffer to the offset of its first byte.
    offset += std::uint64_t(got);
  }
  index.checkpoints.shrink_to_fit();
  return index;
}

namespace {

// The offset after the `lines`-th newline from `from`; "early eof" when the file ends first. With
// a limit, a scan that passes `from + limit` is the page cap.
std::expected<std::uint64_t, std::string> skip_lines(int fd, std::uint64_t from, std::uint64_t lines,
                                                     std::optional<std::uint64_t> limit) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t at = from;
  while (lines > 0) {
    // Tested before each read, so a single enormous line stops the scan soon after the limit
    // instead of being read to its end.
    if (limit && at - from > *limit) return std::unexpected(std::string(kPageTooLarge));
    // A positioned read ignores the descriptor's own position, which lets `locate_lines` run two
    // scans from different offsets on one descriptor.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), off_t(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) return std::unexpected(std::string("early eof"));
    const char* p = buffer.data();
    const char* end = p + got;
    while (lines > 0) {
      const void* hit = std::memchr(p, '\n', std::size_t(end - p));
      if (!hit) break;
      p = static_cast<const char*>(hit) + 1;
      --lines;
    }
    // If newlines are still owed, the whole buffer was passed; otherwise stop just after the last
    // one wanted. With "ab\ncd\n" and one line to skip, `at` moves by 3.
    at += lines > 0 ? std::uint64_t(got) : std::uint64_t(p - buffer.data());
  }
  // The last buffer can carry `at` past the limit after the test in the loop. A window of exactly
  // the limit passes; one byte more is refused.
  if (limit && at - from > *limit) return std::unexpected(std::string(kPageTooLarge));
  return at;
}

}  // namespace

std::expected<LineWindow, std::string> locate_lines(const fs::path& path, const LineIndex& index, std::uint64_t row,
                                                    std::optional<std::uint64_t> count) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  const std::uint64_t checkpoint = row / kLineCheckpointRows;
  if (checkpoint >= index.checkpoints.size()) return std::unexpected(std::string("early eof"));
  // No limit here: the bytes between the checkpoint and the first row are not part of the page.
  auto start = skip_lines(fd.get(), index.checkpoints[checkpoint], row % kLineCheckpointRows, std::nullopt);
  if (!start) return std::unexpected(start.error());
  LineWindow w{*start, std::nullopt};
  if (count) {
    auto end = skip_lines(fd.get(), *start, *count, kMaxPageBytes);
    if (!end) return std::unexpected(end.error());
    w.end = *end;
  }
  return w;
}

std::expected<std::vector<std::string>, std::string> read_rows(const fs::path& path, std::uint64_t start,
                                                               std::optional<std::uint64_t> end) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::uint64_t length = 0;
  if (end) {
    // `end` must not lie before `start`, or the subtraction wraps. `locate_lines` ensures this by
    // finding the end with a forward scan from the start.
    length = *end - start;
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    // A file that now ends before `start` gives an empty page rather than a wrapped length.
    length = std::uint64_t(st.st_size) > start ? std::uint64_t(st.st_size) - start : 0;
  }
  // Checked before the buffer is allocated. For a window without an end this is the only size
  // check, as `locate_lines` measures no length then.
  if (length > kMaxPageBytes) return std::unexpected(std::string(kPageTooLarge));
  std::string bytes(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    // A read may return fewer bytes than asked, so each turn continues after what has already
    // arrived.
    const ssize_t got = ::pread(fd.get(), bytes.data() + done, length - done, off_t(start + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) {
      // A window with a known end must arrive whole, otherwise its last row could be cut short
      // unnoticed.
      if (end) return std::unexpected(std::string("early eof"));
      bytes.resize(done);  // the file shrank: the rest is what there is
      break;
    }
    done += std::uint64_t(got);
  }
  // Checked over the whole chunk before splitting; a newline byte is never part of a longer UTF-8
  // character, so the split cannot break one.
  if (auto bad = sync::utf8_error(bytes)) return std::unexpected("Invalid UTF-8 in JSONL chunk: " + *bad);
  std::vector<std::string> rows;
  std::size_t pos = 0;
  // A chunk ending in a newline adds no empty row after it: "a\nb\n" gives two rows. An empty line
  // inside the chunk does give an empty row.
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t stop = nl == std::string::npos ? bytes.size() : nl;
    std::size_t cut = stop;
    // A carriage return is dropped only in front of a newline; a last row without a newline keeps
    // it. The test against `pos` keeps an empty line from looking at the byte before its own
    // start.
    if (nl != std::string::npos && cut > pos && bytes[cut - 1] == '\r') --cut;
    rows.emplace_back(bytes, pos, cut - pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return rows;
}

namespace {

// The window of rows [start_row, start_row + count) of the file, or none past its end. Each
// lookup reads forward from a checkpoint; the file is read as it is now.
std::expected<std::optional<LineWindow>, std::string> choose_window(const fs::path& full, const LineIndex& index,
                                                                    std::uint64_t start_row, std::uint64_t count) {
  const std::uint64_t n = index.rows;
  if (start_row >= n) return std::optional<LineWindow>();
  // start_row + count without overflow: a sum beyond the row numbers counts as not below n.
  std::optional<std::uint64_t> lines;
  // The last line has no newline to scan for, so a window that reaches it is left open. With 10
  // rows from row 7, a count of 2 gets an end, while 3 or more reads to the end of the file.
  if (count < n - start_row) lines = count;
  auto w = locate_lines(full, index, start_row, lines);
  if (!w) return std::unexpected(w.error());
  return std::optional<LineWindow>(*w);
}

// Takes the index from the cache or builds and stores it, then reads the page. Disk work runs in
// blocking jobs, which own copies of what they use.
asio::awaitable<CommandResult> fetch_jsonl_range(App& app, Args a) {
  std::string space_id = a.str(0);
  std::string relative = a.str(1);
  const std::uint64_t start_row = a.u64(2);
  const std::uint64_t count = a.u64(3);
  if (count > kMaxPageRows) co_return std::unexpected(std::string(kPageTooLarge));
  auto cache = app.states().get<JsonlCache>();
  if (!cache) co_return std::unexpected(std::string("the line cache is not managed"));

  auto locate_job = [space_id, relative]() { return locate(space_id, relative, true); };
  auto locating = runtime::spawn_blocking(std::move(locate_job));
  auto located = co_await locating.join();
  // Two layers of failure: the outer one is the job itself, the inner one the error returned by
  // the function it ran.
  if (!located) co_return std::unexpected(located.error().message);
  if (!*located) co_return std::unexpected(located->error());
  const fs::path full = (*located)->full;
  const std::string key = cache_key(full);

  std::optional<LineIndex> index;
  {
    // The index is copied out and the guard released at the end of this block, so no lock is held
    // during a long scan. Two first requests for the same file may therefore both build the index,
    // and the later one replaces the entry.
    auto reading = cache->indexes.read();
    auto guard = co_await std::move(reading);
    if (auto it = guard->find(key); it != guard->end()) index = LineIndex{it->second.line_checkpoints, it->second.rows};
  }
  if (!index) {
    auto build_job = [full]() { return build_line_index(full); };
    auto building = runtime::spawn_blocking(std::move(build_job));
    auto built = co_await building.join();
    if (!built) co_return std::unexpected(built.error().message);
    if (!*built) co_return std::unexpected(built->error());
    index = std::move(**built);
    // The cache gets its own copy, because `index` is moved into the read job below.
    JsonlIndex cached;
    cached.line_checkpoints = index->checkpoints;
    cached.rows = index->rows;
    auto writing = cache->indexes.write();
    auto guard = co_await std::move(writing);
    (*guard)[key] = std::move(cached);
  }
  auto read_job = [full, index = std::move(*index), start_row,
                   count]() -> std::expected<std::vector<std::string>, std::string> {
    auto window = choose_window(full, index, start_row, count);
    if (!window) return std::unexpected(window.error());
    // A start past the last row is an empty page, not an error.
    if (!*window) return std::vector<std::string>{};
    return read_rows(full, (*window)->start, (*window)->end);
  };
  auto reading = runtime::spawn_blocking(std::move(read_job));
  auto rows = co_await reading.join();
  if (!rows) co_return std::unexpected(rows.error().message);
  if (!*rows) co_return std::unexpected(rows->error());
  util::Json out = util::Json::array();
  for (auto& r : **rows) out.push_back(std::move(r));
  co_return out;
}

// The file need not exist, so the entry of a deleted file can still be dropped. Erasing a key that
// was never cached does nothing.
asio::awaitable<CommandResult> invalidate_jsonl_cache(App& app, Args a) {
  std::string space_id = a.str(0);
  std::string relative = a.str(1);
  auto cache = app.states().get<JsonlCache>();
  auto locate_job = [space_id, relative]() { return locate(space_id, relative, false); };
  auto locating = runtime::spawn_blocking(std::move(locate_job));
  auto located = co_await locating.join();
  if (!located) co_return std::unexpected(located.error().message);
  if (!*located) {
    // An unknown space counts as success; other errors of the lookup are passed on.
    if (located->error().starts_with("Space not found: ")) co_return nullptr;
    co_return std::unexpected(located->error());
  }
  if (cache) {
    auto writing = cache->indexes.write();
    auto guard = co_await std::move(writing);
    guard->erase(cache_key((*located)->full));
  }
  co_return nullptr;
}

// Writes nothing to the file: once the file is known to exist, the row number and bytes are passed
// on as an event under the relative path the caller gave.
asio::awaitable<CommandResult> apply_row_update(App& app, Args a) {
  std::string space_id = a.str(0);
  std::string relative = a.str(1);
  const std::uint64_t row = a.u64(2);
  std::vector<std::uint8_t> update = a.bytes(3);
  auto locate_job = [space_id, relative]() { return locate(space_id, relative, true); };
  auto locating = runtime::spawn_blocking(std::move(locate_job));
  auto located = co_await locating.join();
  if (!located) co_return std::unexpected(located.error().message);
  if (!*located) co_return std::unexpected(located->error());
  util::Json payload = util::Json::object();
  payload["relative_path"] = relative;
  payload["row_index"] = row;
  payload["update"] = update;
  app.emit("sync-row-update", payload);
  co_return nullptr;
}

}  // namespace

// The bodies are local to this file, so they are reached through the names registered here.
void register_jsonl_bodies() {
  register_body("fetch_jsonl_range", AsyncBody(fetch_jsonl_range));
  register_body("invalidate_jsonl_cache", AsyncBody(invalidate_jsonl_cache));
  register_body("apply_row_update", AsyncBody(apply_row_update));
}

}  // namespace vorn::desktop::commands
