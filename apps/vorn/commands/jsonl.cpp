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
#include "sync/protocol_core.hpp"
#include "workspace/operations.hpp"

namespace vorn::desktop::commands {

namespace {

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
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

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
  if (!folder) return std::unexpected("Space not found: " + space_id);
  auto full = resolve_beneath(*folder, relative, "read", true);
  if (!full) return std::unexpected(full.error());
  if (must_exist) {
    std::error_code ec;
    if (!fs::exists(fs::status(*full, ec))) return std::unexpected("File does not exist: " + relative);
  }
  return Located{*full};
}

}  // namespace

std::expected<std::vector<std::uint64_t>, std::string> build_line_index(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("Failed to open file " + quoted(path.string()) + ": " + os_error(errno));
  std::vector<std::uint64_t> index{0};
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
      index.push_back(offset + std::uint64_t(nl - buffer.data()) + 1);
      p = nl + 1;
    }
    offset += std::uint64_t(got);
  }
  return index;
}

std::expected<std::vector<std::string>, std::string> read_rows(const fs::path& path, std::uint64_t start,
                                                               std::optional<std::uint64_t> end) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::uint64_t length = 0;
  if (end) {
    length = *end - start;
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    length = std::uint64_t(st.st_size) > start ? std::uint64_t(st.st_size) - start : 0;
  }
  if (length > kMaxPageBytes) return std::unexpected(std::string(kPageTooLarge));
  std::string bytes(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd.get(), bytes.data() + done, length - done, off_t(start + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) {
      if (end) return std::unexpected(std::string("early eof"));
      bytes.resize(done);  // the file shrank: the rest is what there is
      break;
    }
    done += std::uint64_t(got);
  }
  if (auto bad = sync::utf8_error(bytes)) return std::unexpected("Invalid UTF-8 in JSONL chunk: " + *bad);
  std::vector<std::string> rows;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t stop = nl == std::string::npos ? bytes.size() : nl;
    std::size_t cut = stop;
    if (nl != std::string::npos && cut > pos && bytes[cut - 1] == '\r') --cut;
    rows.emplace_back(bytes, pos, cut - pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return rows;
}

namespace {

struct Window {
  bool empty = false;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};

Window choose_window(const std::vector<std::uint64_t>& index, std::uint64_t start_row, std::uint64_t count) {
  const std::uint64_t n = index.size();
  if (start_row >= n) return {true, 0, std::nullopt};
  Window w{false, index[start_row], std::nullopt};
  // start_row + count without overflow: a sum beyond the row numbers counts as not below n.
  if (count < n - start_row) w.end = index[start_row + count];
  return w;
}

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
  if (!located) co_return std::unexpected(located.error().message);
  if (!*located) co_return std::unexpected(located->error());
  const fs::path full = (*located)->full;
  const std::string key = cache_key(full);

  std::optional<Window> window;
  {
    auto reading = cache->indexes.read();
    auto guard = co_await std::move(reading);
    if (auto it = guard->find(key); it != guard->end())
      window = choose_window(it->second.line_offsets, start_row, count);
  }
  if (!window) {
    auto build_job = [full]() { return build_line_index(full); };
    auto building = runtime::spawn_blocking(std::move(build_job));
    auto built = co_await building.join();
    if (!built) co_return std::unexpected(built.error().message);
    if (!*built) co_return std::unexpected(built->error());
    window = choose_window(**built, start_row, count);
    JsonlIndex index;
    index.line_offsets = std::move(**built);
    auto writing = cache->indexes.write();
    auto guard = co_await std::move(writing);
    (*guard)[key] = std::move(index);
  }
  if (window->empty) co_return util::Json::array();
  auto read_job = [full, w = *window]() { return read_rows(full, w.start, w.end); };
  auto reading = runtime::spawn_blocking(std::move(read_job));
  auto rows = co_await reading.join();
  if (!rows) co_return std::unexpected(rows.error().message);
  if (!*rows) co_return std::unexpected(rows->error());
  util::Json out = util::Json::array();
  for (auto& r : **rows) out.push_back(std::move(r));
  co_return out;
}

asio::awaitable<CommandResult> invalidate_jsonl_cache(App& app, Args a) {
  std::string space_id = a.str(0);
  std::string relative = a.str(1);
  auto cache = app.states().get<JsonlCache>();
  auto locate_job = [space_id, relative]() { return locate(space_id, relative, false); };
  auto locating = runtime::spawn_blocking(std::move(locate_job));
  auto located = co_await locating.join();
  if (!located) co_return std::unexpected(located.error().message);
  if (!*located) {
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

void register_jsonl_bodies() {
  register_body("fetch_jsonl_range", AsyncBody(fetch_jsonl_range));
  register_body("invalidate_jsonl_cache", AsyncBody(invalidate_jsonl_cache));
  register_body("apply_row_update", AsyncBody(apply_row_update));
}

}  // namespace vorn::desktop::commands
