#pragma once

// The trash of a space: deleted files and folders are moved into "<root>/.vorn/trash/<id>/<name>"
// with a JSON record "<root>/.vorn/trash/<id>.json" beside the entry folder, listed, restored,
// purged one by one, and purged by the process-wide retention (age and total size).
//
// Every operation is blocking file-system work; callers run them off the asynchronous workers.
// The trash takes no lock of its own: renames are the only arbitration between concurrent calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/json.hpp"

namespace vorn::runtime {
class Clock;
}

namespace vorn::trash {

namespace fs = std::filesystem;

// Why an item was moved into the trash; written into the record as its text.
enum class TrashCause : std::uint8_t {
  PeerDelete = 0,         // "peer-delete"
  PeerFolderDelete = 1,   // "peer-folder-delete"
  LocalDelete = 2,        // "local-delete"
  LocalFolderDelete = 3,  // "local-folder-delete"
  CliFolderDelete = 4,    // "cli-folder-delete"
  ConflictResolved = 5,   // "conflict-resolved"
};
std::string_view cause_text(TrashCause cause);
std::optional<TrashCause> parse_cause(std::string_view text);

enum class EntryKind : std::uint8_t { File, Folder };

// Who deleted an item; each member optional.
struct DeletedBy {
  std::optional<std::string> peer;
  std::optional<std::string> label;
  bool operator==(const DeletedBy&) const = default;
};

// A trash record. Written as a pretty JSON object with the members in this order; optional
// members are left out when absent.
struct Entry {
  std::uint32_t version = 1;
  std::string id;
  std::string original;  // relative to the space root, '/' separators
  EntryKind kind = EntryKind::File;
  std::uint64_t deleted_at = 0;  // milliseconds since 1970, the instant in the id
  TrashCause cause = TrashCause::LocalDelete;
  std::optional<DeletedBy> by;
  std::uint64_t size = 0;  // bytes; for a folder the sum of its files' lengths
  std::optional<std::string> content_hash;
  std::optional<std::string> file_id;
  bool operator==(const Entry&) const = default;
};

util::Json entry_to_json(const Entry& entry);
// The record file's text: two-space pretty print, no final newline.
std::string serialize_entry(const Entry& entry);
// Strict reading: a missing required member, a duplicate key, a wrong type, an unknown "kind" or
// "cause" text, or anything but white space after the object gives nullopt. Unknown members are
// ignored; null counts as absent for the optional members.
std::optional<Entry> parse_entry(std::string_view text);

// One row of a listing: a readable record, or only the entry folder's name.
struct Unreadable {
  std::string id;
  bool operator==(const Unreadable&) const = default;
};
using Listed = std::variant<Entry, Unreadable>;
const std::string& listed_id(const Listed& row);
// The row as the front-end gets it: the record's object, or {"id": ...}.
util::Json listed_to_json(const Listed& row);

// The trash's limits; one process-wide value shared by all spaces.
struct Retention {
  std::uint32_t max_age_days = 30;
  std::uint64_t max_bytes = 1'073'741'824;
  bool operator==(const Retention&) const = default;
};
inline constexpr std::uint64_t kMillisPerDay = 86'400'000;

// The current value, read under the read lock of the setting.
Retention current_retention();
// Replaces the current value under the write lock.
void store_retention(const Retention& retention);
// 1 to 3650 days (tested first), at least 1,048,576 bytes; otherwise the refusal text.
std::expected<void, std::string> validate_retention(const Retention& retention);
// "trash-retention.json": {"max_age_days": n, "max_bytes": n}, two-space pretty print.
std::string serialize_retention(const Retention& retention);
// Reads an object with both keys (others ignored) or an array of the two numbers; nullopt for
// anything else (missing or repeated key, wrong type or range, trailing text).
std::optional<Retention> parse_retention(std::string_view text);
// Reads the file and, when it parses and passes `validate_retention`, stores it and returns it.
// A missing, unreadable, unparseable or refused file changes nothing.
std::optional<Retention> load_retention_file(const fs::path& file);
// Writes the file atomically (temporary sibling, flush, rename), creating its folder. The error
// is the operating system's text.
std::expected<void, std::string> save_retention_file(const fs::path& file, const Retention& retention);

// Layout.
fs::path trash_dir(const fs::path& space_root);
// The entry folder of an id: "not a trash entry" for an empty id, ".", "..", or one with a
// separator; "no such trash entry" unless the folder exists (links followed).
std::expected<fs::path, std::string> trash_entry_path(const fs::path& space_root, std::string_view id);
fs::path trash_record_path(const fs::path& space_root, std::string_view id);

// The record of an id, when it can be read and names that id.
std::optional<Entry> read_trash_record(const fs::path& space_root, std::string_view id);
// One row per entry folder, newest id first; an unreadable trash folder gives an empty list.
std::vector<Listed> list_trash_entries(const fs::path& space_root);
// Deletes an entry folder with its contents, then its record (a record already gone is fine).
std::expected<void, std::string> purge_trash_entry(const fs::path& space_root, std::string_view id);
// Deletes readable entries past the limits, oldest first; returns the ids deleted in order.
// Unreadable entries are never counted nor purged; failures are passed over silently.
// `clock` (when given) supplies the current time; otherwise the runtime's current clock.
std::vector<std::string> purge_past_retention(const fs::path& space_root, std::uint64_t max_bytes,
                                              std::uint32_t max_age_days, const runtime::Clock* clock = nullptr);

struct TrashMoveError {
  enum class Kind : std::uint8_t { NotThere = 0, Refused = 1, Io = 2, Record = 3 };
  Kind kind = Kind::Io;
  std::string detail;  // the reason (Refused), the system error (Io) or the message (Record)
  // "nothing to move: the file is not there", "refused: " + reason,
  // "could not move it to the trash: " + error or message.
  std::string display() const;
};

struct MoveDetails {
  std::optional<std::string> content_hash;
  std::optional<std::string> file_id;
  std::optional<DeletedBy> by;
};

// Moves a file or folder of the space into the trash, writes its record and applies the current
// retention.
std::expected<Entry, TrashMoveError> move_to_trash(const fs::path& space_root, std::string_view relative,
                                                   TrashCause cause, const MoveDetails& details = {},
                                                   const runtime::Clock* clock = nullptr);

// Puts an entry back at its original place, or under "<stem> (restored)<ext>",
// "<stem> (restored, 2)<ext>", ... when that name is taken. Returns the relative path used.
std::expected<std::string, std::string> restore_trash_entry(std::string_view space_root, std::string_view id);

// The blocking part of the desktop command `trash_restore` {"spacePath", "id"}: the restored
// relative path as a JSON string, or the rejection text.
std::expected<util::Json, std::string> trash_restore_body(std::string_view space_path, std::string_view id);
// The desktop command `trash_restore` itself: runs the restore on the runtime's blocking pool
// (call it from a coroutine on the runtime). A failed blocking job rejects with its own text.
asio::awaitable<std::expected<util::Json, std::string>> trash_restore(std::string space_path, std::string id);

// The reason given when a path of the space leads outside it through a symbolic link.
inline constexpr std::string_view kOutsideThroughLink = "a symbolic link leads out of the space";

namespace detail {
// The entry id for a time and a 16-bit number: 13 digits, '-', 4 lower-case hex digits.
std::string make_entry_id(std::uint64_t now_ms, std::uint16_t random_part);
// Claims a fresh entry folder for `now_ms`: tries `first` and then the following 16-bit values
// (wrapping) until a folder can be created exclusively. Returns the id, or the system error.
std::expected<std::string, std::string> claim_entry_folder(const fs::path& trash_folder, std::uint64_t now_ms,
                                                           std::uint16_t first);
// The last name of a relative path ('/' or '\' separators; empty and "." pieces skipped).
std::optional<std::string> last_name(std::string_view relative);
}  // namespace detail

}  // namespace vorn::trash
