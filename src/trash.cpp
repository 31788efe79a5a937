/*
 * Moves deleted files and folders of a space into a trash folder, lists and restores them, and
 * deletes them for good by age and total size. An entry is a folder holding the item under its own
 * name, with a JSON record beside it named after the same id. Ids begin with the deletion time, so
 * sorting them as text gives the order in which both listing and retention work. move_to_trash
 * renames the item in, writes the record and then applies the process-wide retention setting;
 * restore_trash_entry reads the record to find the way back. Paths are checked both as text and
 * after following links before an item is moved.
 */
#include "trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::trash {

namespace {

using util::Json;

// Indexed by the numeric value of TrashCause, so the order here must match the enum. The texts are
// stored in records: changing one makes parse_entry reject records already written with it, and
// those entries then list as Unreadable.
constexpr std::string_view kCauseTexts[] = {"peer-delete",         "peer-folder-delete", "local-delete",
                                            "local-folder-delete", "cli-folder-delete",  "conflict-resolved"};

// A null clock means the runtime's current one. move_to_trash hands the same pointer on to the
// purge, so deletion times and ages come from one source.
std::uint64_t now_millis(const runtime::Clock* clock) {
  return clock != nullptr ? clock->unix_millis() : runtime::current_clock().unix_millis();
}

std::string os_error_text(const std::error_code& ec) { return ec.message(); }
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Parses JSON text, refusing duplicate keys in any object and anything after the value.
std::optional<Json> parse_strict(std::string_view text) {
  auto value = util::parse_json_strict(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool read_u64(const Json& v, std::uint64_t& out) {
  // Negative and fractional numbers are not unsigned in the JSON value, so they are refused rather
  // than converted.
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool read_u32(const Json& v, std::uint32_t& out) {
  std::uint64_t n = 0;
  // The value is read at full width and compared first, so 4294967296 is refused instead of being
  // cut down to 0.
  if (!read_u64(v, n) || n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// An optional text member: absent or null gives nullopt; a non-text value is a fault.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Splits a relative path (either separator) into its named pieces; empty and "." pieces drop out.
std::vector<std::string> named_pieces(std::string_view relative) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty() && piece != ".") out.push_back(piece);
    piece.clear();
  };
  for (char c : relative) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return out;
}

// The space root joined with the named pieces of an accepted relative path.
fs::path join_pieces(const fs::path& root, const std::vector<std::string>& pieces) {
  fs::path out = root;
  for (const auto& p : pieces) out /= p;
  return out;
}

// Where `path` (which need not exist) really lies once every symbolic link on the way is
// followed: nothing when beneath the space root and outside its ".vorn" folder, else the reason.
std::optional<std::string> link_refusal(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::string(kOutsideThroughLink);
  // weakly_canonical resolves the part that exists and appends the rest as text, so a restore can
  // check a parent folder that has yet to be created.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::string(kOutsideThroughLink);
  auto r = real_root.begin();
  auto p = real.begin();
  // Comparing piece by piece rather than by string prefix keeps a sibling such as "/srv/space2"
  // from counting as beneath "/srv/space".
  for (; r != real_root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == real.end() || *r != *p) return std::string(kOutsideThroughLink);
  }
  // p now stands on the first piece below the root. As links are already resolved, a link with
  // another name that leads into the ".vorn" folder is refused too.
  if (p != real.end() && *p == paths::kVornDir)
    return std::string(workspace::reason(workspace::PathRefusal::VornFolder));
  return std::nullopt;
}

// A rename that never replaces an existing target (a file or an empty folder would otherwise be
// overwritten without a word). Returns 0 or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // EINVAL or ENOSYS can mean that the file system or kernel does not support the flag. Other
  // errors go straight back; EEXIST among them tells restore_trash_entry to try another name.
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot refuse a replace by itself: check, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

// The total length of the files beneath a folder, links not followed.
std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    std::error_code lec;
    auto len = fs::file_size(it->path(), lec);
    if (!lec) total += len;
  }
  return total;
}

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// Splits at the last dot: "archive.tar.gz" gives "archive.tar" and ".gz". A leading dot alone does
// not start an extension, so ".env" stays whole, and a folder name is never split.
std::string stem_of(const std::string& name, bool is_file, std::string& extension) {
  extension.clear();
  if (!is_file) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  extension = name.substr(dot);
  return name.substr(0, dot);
}

struct RetentionSetting {
  std::shared_mutex mutex;
  Retention value;
};

// Built on first use, which C++ makes thread-safe and independent of the order in which other
// statics start. Readers share the lock and copy the value out, so a pair of limits is never seen
// half changed.
RetentionSetting& retention_setting() {
  static RetentionSetting setting;
  return setting;
}

}  // namespace

// ---- causes and records -------------------------------------------------------------------------

std::string_view cause_text(TrashCause cause) {
  auto i = static_cast<std::size_t>(cause);
  // A value outside the table falls back to a text that parse_cause accepts, so the record can
  // still be read back.
  return i < std::size(kCauseTexts) ? kCauseTexts[i] : std::string_view("local-delete");
}

std::optional<TrashCause> parse_cause(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kCauseTexts); ++i) {
    if (kCauseTexts[i] == text) return static_cast<TrashCause>(i);
  }
  return std::nullopt;
}

// Absent optional values are left out rather than written as null; parse_entry takes both forms as
// absent. The "by" object is written whenever entry.by is set, even with neither member in it.
Json entry_to_json(const Entry& entry) {
  Json j = Json::object();
  j["version"] = entry.version;
  j["id"] = entry.id;
  j["original"] = entry.original;
  j["kind"] = entry.kind == EntryKind::Folder ? "folder" : "file";
  j["deleted_at"] = entry.deleted_at;
  j["cause"] = std::string(cause_text(entry.cause));
  if (entry.by) {
    Json by = Json::object();
    if (entry.by->peer) by["peer"] = *entry.by->peer;
    if (entry.by->label) by["label"] = *entry.by->label;
    j["by"] = std::move(by);
  }
  j["size"] = entry.size;
  if (entry.content_hash) j["content_hash"] = *entry.content_hash;
  if (entry.file_id) j["file_id"] = *entry.file_id;
  return j;
}

std::string serialize_entry(const Entry& entry) { return util::write_json_pretty(entry_to_json(entry)); }

// One missing or mistyped required member rejects the whole record, so no caller sees a
// half-filled Entry. Members with other names are ignored.
std::optional<Entry> parse_entry(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  Entry e;
  auto need = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const Json* v = need("version");
  if (!v || !read_u32(*v, e.version)) return std::nullopt;
  v = need("id");
  if (!v || !v->is_string()) return std::nullopt;
  e.id = v->get<std::string>();
  v = need("original");
  if (!v || !v->is_string()) return std::nullopt;
  e.original = v->get<std::string>();
  v = need("kind");
  if (!v || !v->is_string()) return std::nullopt;
  if (*v == "file") {
    e.kind = EntryKind::File;
  } else if (*v == "folder") {
    e.kind = EntryKind::Folder;
  } else {
    return std::nullopt;
  }
  v = need("deleted_at");
  if (!v || !read_u64(*v, e.deleted_at)) return std::nullopt;
  v = need("cause");
  if (!v || !v->is_string()) return std::nullopt;
  auto cause = parse_cause(v->get_ref<const std::string&>());
  if (!cause) return std::nullopt;
  e.cause = *cause;
  v = need("by");
  // A null "by" counts as absent, but any other value that is not an object makes the record
  // unreadable.
  if (v && !v->is_null()) {
    if (!v->is_object()) return std::nullopt;
    DeletedBy by;
    if (!read_optional_text(*v, "peer", by.peer) || !read_optional_text(*v, "label", by.label)) return std::nullopt;
    e.by = std::move(by);
  }
  v = need("size");
  if (!v || !read_u64(*v, e.size)) return std::nullopt;
  if (!read_optional_text(j, "content_hash", e.content_hash)) return std::nullopt;
  if (!read_optional_text(j, "file_id", e.file_id)) return std::nullopt;
  return e;
}

const std::string& listed_id(const Listed& row) {
  if (const auto* e = std::get_if<Entry>(&row)) return e->id;
  return std::get<Unreadable>(row).id;
}

Json listed_to_json(const Listed& row) {
  if (const auto* e = std::get_if<Entry>(&row)) return entry_to_json(*e);
  Json j = Json::object();
  j["id"] = std::get<Unreadable>(row).id;
  return j;
}

// ---- retention ----------------------------------------------------------------------------------

Retention current_retention() {
  auto& s = retention_setting();
  std::shared_lock lock(s.mutex);
  return s.value;
}

// Takes any value without checking its range; load_retention_file validates before calling it. The
// change lasts for this process only, since saving to disk is a separate step.
void store_retention(const Retention& retention) {
  auto& s = retention_setting();
  std::unique_lock lock(s.mutex);
  s.value = retention;
}

// Both bounds on days are inclusive, and 1,048,576 bytes is the smallest size accepted.
std::expected<void, std::string> validate_retention(const Retention& retention) {
  if (retention.max_age_days < 1 || retention.max_age_days > 3650) {
    return std::unexpected(std::string("the trash keeps things for 1 to 3650 days"));
  }
  if (retention.max_bytes < 1'048'576) return std::unexpected(std::string("the trash must hold at least 1 MB"));
  return {};
}

std::string serialize_retention(const Retention& retention) {
  Json j = Json::object();
  j["max_age_days"] = retention.max_age_days;
  j["max_bytes"] = retention.max_bytes;
  return util::write_json_pretty(j);
}

// Takes an object with both members or an array in the order days, bytes: [30, 2097152] means 30
// days and 2 MiB. Only types and widths are checked here, so ranges are left to
// validate_retention.
std::optional<Retention> parse_retention(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  Retention r;
  if (parsed->is_object()) {
    auto days = parsed->find("max_age_days");
    auto bytes = parsed->find("max_bytes");
    if (days == parsed->end() || bytes == parsed->end()) return std::nullopt;
    if (!read_u32(*days, r.max_age_days) || !read_u64(*bytes, r.max_bytes)) return std::nullopt;
    return r;
  }
  if (parsed->is_array()) {
    if (parsed->size() != 2) return std::nullopt;
    if (!read_u32((*parsed)[0], r.max_age_days) || !read_u64((*parsed)[1], r.max_bytes)) return std::nullopt;
    return r;
  }
  return std::nullopt;
}

std::optional<Retention> load_retention_file(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return std::nullopt;
  auto r = parse_retention(*text);
  // Nothing is stored until the file has both parsed and passed the range check, so a missing or
  // bad file leaves the setting in force as it was.
  if (!r || !validate_retention(*r)) return std::nullopt;
  store_retention(*r);
  return r;
}

// Writes the file only: current_retention keeps its old answer until store_retention is called.
// Ranges are not checked, and a file with values out of range would be turned down by
// load_retention_file.
std::expected<void, std::string> save_retention_file(const fs::path& file, const Retention& retention) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  return platform::replace_file(file, serialize_retention(retention));
}

// ---- layout and reading -------------------------------------------------------------------------

fs::path trash_dir(const fs::path& space_root) { return paths::vorn_dir(space_root) / paths::kTrashDir; }

std::expected<fs::path, std::string> trash_entry_path(const fs::path& space_root, std::string_view id) {
  // The id has to be a single path component, because the resulting folder is later handed to
  // remove_all. Separators, "." and ".." would name another folder, and a NUL would cut the path
  // short in the system calls.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("not a trash entry"));
  }
  fs::path path = trash_dir(space_root) / std::string(id);
  if (!is_existing_folder(path)) return std::unexpected(std::string("no such trash entry"));
  return path;
}

// The record lies next to the entry folder, not in it, so it cannot clash with the kept item's
// name. The id is not checked here; purge and restore pass it through trash_entry_path first.
fs::path trash_record_path(const fs::path& space_root, std::string_view id) {
  return trash_dir(space_root) / (std::string(id) + ".json");
}

std::optional<Entry> read_trash_record(const fs::path& space_root, std::string_view id) {
  auto text = platform::read_file(trash_record_path(space_root, id));
  if (!text || !paths::is_valid_utf8(*text)) return std::nullopt;
  auto entry = parse_entry(*text);
  // The id inside must match the one asked for, so a record copied or renamed to another id is not
  // taken for that entry.
  if (!entry || entry->id != id) return std::nullopt;
  return entry;
}

std::vector<Listed> list_trash_entries(const fs::path& space_root) {
  std::vector<Listed> rows;
  std::error_code ec;
  fs::directory_iterator it(trash_dir(space_root), ec);
  if (ec) return rows;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Only folders count as entries, which is how the ".json" records in the same place are passed
    // over.
    if (!fs::is_directory(it->status(sec)) || sec) continue;
    std::string name = paths::lossy_utf8(it->path().filename().native());
    if (auto entry = read_trash_record(space_root, name)) {
      rows.emplace_back(std::move(*entry));
    } else {
      // A folder without a usable record is still listed, by name only, so it stays visible and
      // can be purged by id. Retention does not touch it.
      rows.emplace_back(Unreadable{std::move(name)});
    }
  }
  // Descending ids put the newest first, as the zero-padded time leads each id.
  std::sort(rows.begin(), rows.end(), [](const Listed& a, const Listed& b) { return listed_id(a) > listed_id(b); });
  return rows;
}

std::expected<void, std::string> purge_trash_entry(const fs::path& space_root, std::string_view id) {
  VORN_TRY(auto folder, trash_entry_path(space_root, id));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected("could not delete it: " + os_error_text(ec));
  // A missing record is fine, since an Unreadable entry may never have had one. The folder goes
  // first, so a failure there leaves the record in place and the entry still readable.
  if (::unlink(trash_record_path(space_root, id).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("could not delete its record: " + errno_text(errno));
  }
  return {};
}

// Returns the ids it really deleted. Suppose the limit is 60 and unexpired entries, oldest first,
// have sizes 50, 30 and 40: the total of 120 removes the first, 70 removes the second, and at 40
// the third stays. Entries without a readable record are neither counted nor removed.
std::vector<std::string> purge_past_retention(const fs::path& space_root, std::uint64_t max_bytes,
                                              std::uint32_t max_age_days, const runtime::Clock* clock) {
  const std::uint64_t now = now_millis(clock);
  std::vector<Entry> entries;
  for (auto& row : list_trash_entries(space_root)) {
    if (auto* e = std::get_if<Entry>(&row)) entries.push_back(std::move(*e));
  }
  // The walk has to run from oldest to newest, the reverse of the listing, so that old entries
  // give up their space first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  std::vector<std::string> deleted;
  if (entries.empty()) return deleted;

  std::uint64_t total = 0;
  for (const auto& e : entries) {
    // Sizes come from records on disk, so the sum stops at the largest value instead of wrapping
    // round to a small total that would seem to fit.
    total = e.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + e.size;
  }
  const std::string newest = entries.back().id;
  const std::uint64_t age_limit = static_cast<std::uint64_t>(max_age_days) * kMillisPerDay;

  for (const auto& e : entries) {
    // A deletion time ahead of the clock counts as age 0; the unsigned subtraction would otherwise
    // wrap and make the entry look ancient.
    const std::uint64_t age = e.deleted_at > now ? 0 : now - e.deleted_at;
    bool goes = false;
    if (total <= max_bytes) {
      goes = age > age_limit;
    } else {
      // Over the size limit, every entry goes in turn except an unexpired newest one. A single
      // item larger than max_bytes therefore survives its own move to the trash and stays until a
      // newer entry arrives or it expires.
      goes = !(e.id == newest && age <= age_limit);
    }
    if (!goes) continue;
    // A failed deletion leaves total as it was, so the space still in use keeps counting against
    // the entries that follow. The entry is skipped, not reported.
    if (purge_trash_entry(space_root, e.id)) {
      deleted.push_back(e.id);
      total = e.size > total ? 0 : total - e.size;
    }
  }
  return deleted;
}

// ---- moving in ----------------------------------------------------------------------------------

std::string TrashMoveError::display() const {
  switch (kind) {
    case Kind::NotThere: return "nothing to move: the file is not there";
    case Kind::Refused: return "refused: " + detail;
    case Kind::Io:
    case Kind::Record: return "could not move it to the trash: " + detail;
  }
  return detail;
}

namespace detail {

std::string make_entry_id(std::uint64_t now_ms, std::uint16_t random_part) {
  // Padding the time to 13 digits makes text order match time order, which listing and retention
  // depend on. Time 1700000000000 with 0x0a3f gives "1700000000000-0a3f".
  return fmt::format("{:013}-{:04x}", now_ms, random_part);
}

std::expected<std::string, std::string> claim_entry_folder(const fs::path& trash_folder, std::uint64_t now_ms,
                                                           std::uint16_t first) {
  int last_error = EEXIST;
  // mkdir both tests and claims the name in one step, so two movers in the same millisecond cannot
  // share a folder. The 16-bit suffix wraps, so starting at 0xFFFE it goes on to 0xFFFF, 0x0000
  // and so on until all 65536 have been tried. An error other than EEXIST ends the search, as
  // another suffix would not help.
  for (std::uint32_t step = 0; step <= 0xFFFF; ++step) {
    auto part = static_cast<std::uint16_t>(first + step);
    std::string id = make_entry_id(now_ms, part);
    fs::path folder = trash_folder / id;
    if (::mkdir(folder.c_str(), 0777) == 0) return id;
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return std::unexpected(errno_text(last_error));
}

// Both the move and the restore derive the kept item's name with this function. They must agree,
// because the record stores only the original path, not the name inside the entry folder.
std::optional<std::string> last_name(std::string_view relative) {
  auto pieces = named_pieces(relative);
  if (pieces.empty() || pieces.back() == "..") return std::nullopt;
  return pieces.back();
}

}  // namespace detail

std::expected<Entry, TrashMoveError> move_to_trash(const fs::path& space_root, std::string_view relative,
                                                   TrashCause cause, const MoveDetails& details,
                                                   const runtime::Clock* clock) {
  using Kind = TrashMoveError::Kind;
  const std::uint64_t now = now_millis(clock);

  auto resolved = workspace::resolve_in_space(space_root, relative);
  if (!resolved)
    return std::unexpected(TrashMoveError{Kind::Refused, std::string(workspace::reason(resolved.error()))});
  const auto pieces = named_pieces(relative);
  const fs::path item = join_pieces(space_root, pieces);

  struct stat own {};
  // lstat looks at the item itself, so a link is moved as a link, even a dangling one, and is
  // recorded as a file whatever it points at.
  if (::lstat(item.c_str(), &own) != 0) {
    int err = errno;
    if (err == ENOENT) return std::unexpected(TrashMoveError{Kind::NotThere, {}});
    return std::unexpected(TrashMoveError{Kind::Io, errno_text(err)});
  }
  const bool is_link = S_ISLNK(own.st_mode);
  const EntryKind kind = S_ISDIR(own.st_mode) ? EntryKind::Folder : EntryKind::File;

  auto name = detail::last_name(relative);
  if (!name || !paths::is_valid_utf8(*name)) return std::unexpected(TrashMoveError{Kind::Refused, "no name"});
  // Only the parent is resolved. The item may itself be a link leading outside the space, and
  // renaming it does not touch its target.
  if (auto refusal = link_refusal(space_root, item.parent_path())) {
    return std::unexpected(TrashMoveError{Kind::Refused, std::move(*refusal)});
  }

  std::uint64_t size = 0;
  if (is_link) {
    // The trash keeps the link itself, not what it points at.
    size = static_cast<std::uint64_t>(own.st_size);
  } else if (kind == EntryKind::Folder) {
    size = folder_size(item);
  } else {
    size = static_cast<std::uint64_t>(own.st_size);
  }

  const fs::path trash_folder = trash_dir(space_root);
  std::error_code ec;
  fs::create_directories(trash_folder, ec);
  if (ec) return std::unexpected(TrashMoveError{Kind::Io, os_error_text(ec)});
  auto id = detail::claim_entry_folder(trash_folder, now, static_cast<std::uint16_t>(platform::random_u32() & 0xFFFF));
  if (!id) return std::unexpected(TrashMoveError{Kind::Io, id.error()});
  const fs::path entry_folder = trash_folder / *id;
  const fs::path kept = entry_folder / *name;

  // A rename cannot cross file systems, so an item on another mount fails here and stays where it
  // was. errno is saved before rmdir can overwrite it, and rmdir takes back the folder just
  // claimed.
  if (::rename(item.c_str(), kept.c_str()) != 0) {
    int err = errno;
    ::rmdir(entry_folder.c_str());
    return std::unexpected(TrashMoveError{Kind::Io, errno_text(err)});
  }

  Entry entry;
  entry.version = 1;
  entry.id = *id;
  entry.original = std::string(relative);
  // Restoring looks for the parent folder with a search for "/" alone, so backslashes are turned
  // into slashes before the path is recorded.
  std::replace(entry.original.begin(), entry.original.end(), '\\', '/');
  entry.kind = kind;
  entry.deleted_at = now;
  entry.cause = cause;
  entry.by = details.by;
  entry.size = size;
  entry.content_hash = details.content_hash;
  entry.file_id = details.file_id;

  // Written only after the item is in the trash, so a record is not created for a move that
  // failed. Until it exists, the entry lists as Unreadable.
  auto written = platform::replace_file(trash_record_path(space_root, *id), serialize_entry(entry));
  if (!written) {
    // Put the item back (never over something that took its place meanwhile) and drop the entry
    // folder only when it is empty again, so a failure can never lose the item.
    rename_no_replace(kept, item);
    ::rmdir(entry_folder.c_str());
    return std::unexpected(TrashMoveError{Kind::Record, "could not write the trash record: " + written.error()});
  }

  // Runs after the record is on disk, so the new entry counts towards the total and can push older
  // ones out. What the purge does has no effect on the result of the move.
  const Retention retention = current_retention();
  auto purged = purge_past_retention(space_root, retention.max_bytes, retention.max_age_days, clock);
  if (!purged.empty()) {
    log::info("TRASH", "trash_retention", "deleted for good, past retention",
              {{"count", std::to_string(purged.size())}});
  }
  return entry;
}

// ---- restoring ----------------------------------------------------------------------------------

std::expected<std::string, std::string> restore_trash_entry(std::string_view space_root_text, std::string_view id) {
  const fs::path space_root{std::string(space_root_text)};
  VORN_TRY(auto folder, trash_entry_path(space_root, id));
  auto record = read_trash_record(space_root, id);
  if (!record) return std::unexpected(std::string("this trash entry has no readable record"));
  auto name = detail::last_name(record->original);
  if (!name) return std::unexpected(std::string("the record names no file"));

  const fs::path item = folder / *name;
  struct stat own {};
  if (::lstat(item.c_str(), &own) != 0) return std::unexpected(std::string("the trash entry is empty"));
  const bool item_is_file = !S_ISDIR(own.st_mode);

  const auto& original = record->original;
  const auto slash = original.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : original.substr(0, slash);
  std::string extension;
  const std::string stem = stem_of(*name, item_is_file, extension);

  std::string candidate = original;
  std::uint64_t n = 1;
  // If "docs/plan.md" is taken, the next tries are "docs/plan (restored).md" and then "docs/plan
  // (restored, 2).md". The stem comes from the original name each time, so suffixes do not pile
  // up.
  auto next_candidate = [&] {
    std::string renamed =
        n == 1 ? stem + " (restored)" + extension : stem + " (restored, " + std::to_string(n) + ")" + extension;
    candidate = parent.empty() ? renamed : parent + "/" + renamed;
    ++n;
  };

  for (;;) {
    // Each candidate goes through the path check again, the first because its text comes from a
    // file on disk and the later ones because their names are new.
    auto resolved = workspace::resolve_in_space(space_root, candidate);
    if (!resolved) return std::unexpected(std::string(workspace::reason(resolved.error())));
    const fs::path target = join_pieces(space_root, named_pieces(candidate));
    struct stat st {};
    // Because lstat does not follow links, a dangling link also counts as taken and is not
    // replaced.
    if (::lstat(target.c_str(), &st) == 0) {
      next_candidate();
      continue;
    }
    // Must come before create_directories, which would otherwise follow a link and make folders
    // outside the space.
    if (auto refusal = link_refusal(space_root, target.parent_path())) return std::unexpected(std::move(*refusal));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("could not make its folder: " + os_error_text(ec));
    int err = rename_no_replace(item, target);
    if (err == EEXIST) {
      // Something took the name between the look and the move: try the next one.
      next_candidate();
      continue;
    }
    if (err != 0) return std::unexpected("could not put it back: " + errno_text(err));
    break;
  }

  ::rmdir(folder.c_str());
  ::unlink(trash_record_path(space_root, id).c_str());
  return candidate;
}

std::expected<util::Json, std::string> trash_restore_body(std::string_view space_path, std::string_view id) {
  VORN_TRY(auto restored, restore_trash_entry(space_path, id));
  return util::Json(std::move(restored));
}

// Takes its strings by value and moves them into the job, so they stay alive while the coroutine
// is suspended. The file work runs through spawn_blocking rather than in the coroutine itself.
asio::awaitable<std::expected<util::Json, std::string>> trash_restore(std::string space_path, std::string id) {
  auto job = runtime::spawn_blocking(
      [space_path = std::move(space_path), id = std::move(id)] { return trash_restore_body(space_path, id); });
  auto done = co_await job.join();
  // This is a failure of the job itself, passed on as text; an error from the restore is carried
  // inside *done and returned below.
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

}  // namespace vorn::trash
