/*
 * Turns command requests, command responses and the message envelope around them into JSON text
 * and back. One field table per record names its members once; Writer walks that table to append
 * text, and Collector walks it to build the slots that read_slots fills from a json::Reader.
 * Unions are tagged by variant name, and the position of a name in its table is also the index of
 * the alternative in the variant, which ties the name tables to the variant declarations. Readers
 * return false at the first refusal and leave the reason in the Reader, from which read_whole
 * copies it into the outcome. Trash rows have a path of their own, because a row that does not
 * read as a full record may still be kept by its id.
 */
#include "core/codec.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace vorn::core {

// The order must match the alternatives of the request variant: writing picks the name by
// value.index(), and reading turns the position found here back into an alternative.
// is_escalating_request counts positions in this order as well, so an entry inserted in the middle
// shifts its numbers too.
const std::string_view kCommandRequestNames[kCommandRequestCount] = {
    "ReadFile",          "WriteFile",         "ListDirectory",   "CreateFile",
    "DeleteFile",        "ListSpaces",        "CreateSpace",     "MountSpace",
    "GetSyncStatus",     "StartSync",         "StopSync",        "DiscoverPeers",
    "ConnectToPeer",     "GetConnectedPeers", "RespondToPin",    "RespondToSpaceOffer",
    "RevokeTrustedPeer", "DisconnectPeer",    "RenameFolder",    "DeleteFolder",
    "TrashList",         "TrashRestore",      "TrashPurge",      "TrashEmpty",
    "GetPerfStats",      "FingerprintSpace",  "SetCurrentSpace", "LaunchCoreApp",
    "ExecuteWasm",       "InstallExtension",
};

// As with the requests, the position here is the variant index of the response, used in both
// directions.
const std::string_view kCommandResponseNames[kCommandResponseCount] = {
    "FileContent", "DirectoryListing",    "Success",   "SpacesList",   "SpaceCreated", "SyncStatus",
    "PeersList",   "DiscoveredPeersList", "PerfStats", "TrashEntries", "Error",        "WasmExecutionResult",
};

// read_message and write_ipc_envelope_json rely on these positions as plain numbers: 0 and 1 carry
// a payload, 2 to 4 carry none.
const std::string_view kIpcMessageNames[kIpcMessageCount] = {"Command", "Response", "Ping", "Pong", "Shutdown"};

std::string discriminant_text(std::size_t index) { return "Discriminant(" + std::to_string(index) + ")"; }

// Takes a request's variant index. By the name table, 12 is ConnectToPeer, 14 RespondToPin, 15
// RespondToSpaceOffer, 27 LaunchCoreApp, 28 ExecuteWasm and 29 InstallExtension; the numbers have
// to move with the variant if its order changes.
bool is_escalating_request(std::size_t d) { return d == 12 || d == 14 || d == 15 || d == 27 || d == 28 || d == 29; }

// These texts are the JSON form of a cause, and read_cause finds a cause by comparing against
// them, so each has to stay distinct.
std::string_view trash_cause_text(TrashRecordCause cause) {
  switch (cause) {
    case TrashRecordCause::PeerDelete: return "peer-delete";
    case TrashRecordCause::PeerFolderDelete: return "peer-folder-delete";
    case TrashRecordCause::LocalDelete: return "local-delete";
    case TrashRecordCause::LocalFolderDelete: return "local-folder-delete";
    case TrashRecordCause::CliFolderDelete: return "cli-folder-delete";
    case TrashRecordCause::ConflictResolved: return "conflict-resolved";
  }
  // Reached only by a value outside the listed enumerators, since each case above returns.
  return "local-delete";
}

std::string_view trash_kind_text(TrashKind kind) { return kind == TrashKind::Folder ? "folder" : "file"; }

namespace {

using json::Reader;
using json::Token;
using Request = CommandRequest;
using Response = CommandResponse;

// ---- the field table of every record --------------------------------------------------------
// `fields(record, f)` calls f(name, member) for each member in declaration order; the same table
// drives the writer and the reader.

#define VORN_FIELDS(Type, ...)       \
  template <class F>                 \
  void fields(Type& s, F& f) {       \
    __VA_ARGS__;                     \
  }                                  \
  template <class F>                 \
  void fields(const Type& s, F& f) { \
    __VA_ARGS__;                     \
  }

#define VORN_NO_FIELDS(Type) \
  template <class F>         \
  void fields(Type&, F&) {}  \
  template <class F>         \
  void fields(const Type&, F&) {}

// The quoted names are the JSON member names, and the order of the f calls is both the order of
// output and the order of values in array form. Thus {"WriteFile":["a.txt","hi"]} fills path first
// and content second; swapping two entries would silently swap such values.
VORN_FIELDS(Request::ReadFile, f("path", s.path))
VORN_FIELDS(Request::WriteFile, f("path", s.path); f("content", s.content))
VORN_FIELDS(Request::ListDirectory, f("path", s.path))
VORN_FIELDS(Request::CreateFile, f("path", s.path))
VORN_FIELDS(Request::DeleteFile, f("path", s.path))
VORN_NO_FIELDS(Request::ListSpaces)
VORN_FIELDS(Request::CreateSpace, f("name", s.name); f("path", s.path))
VORN_FIELDS(Request::MountSpace, f("path", s.path))
VORN_NO_FIELDS(Request::GetSyncStatus)
VORN_FIELDS(Request::StartSync, f("space_path", s.space_path); f("relay_url", s.relay_url))
VORN_NO_FIELDS(Request::StopSync)
VORN_NO_FIELDS(Request::DiscoverPeers)
VORN_FIELDS(Request::ConnectToPeer, f("peer_id", s.peer_id))
VORN_NO_FIELDS(Request::GetConnectedPeers)
VORN_FIELDS(Request::RespondToPin, f("peer_id", s.peer_id); f("accepted", s.accepted))
VORN_FIELDS(Request::RespondToSpaceOffer, f("peer_id", s.peer_id); f("accepted", s.accepted);
            f("target_path", s.target_path))
VORN_FIELDS(Request::RevokeTrustedPeer, f("peer_id", s.peer_id))
VORN_FIELDS(Request::DisconnectPeer, f("peer_id", s.peer_id))
VORN_FIELDS(Request::RenameFolder, f("old_relative_path", s.old_relative_path);
            f("new_relative_path", s.new_relative_path))
VORN_FIELDS(Request::DeleteFolder, f("relative_path", s.relative_path))
VORN_NO_FIELDS(Request::TrashList)
VORN_FIELDS(Request::TrashRestore, f("id", s.id))
VORN_FIELDS(Request::TrashPurge, f("id", s.id))
VORN_FIELDS(Request::TrashEmpty, f("confirmed", s.confirmed))
VORN_NO_FIELDS(Request::GetPerfStats)
VORN_NO_FIELDS(Request::FingerprintSpace)
VORN_FIELDS(Request::SetCurrentSpace, f("space_path", s.space_path))
VORN_FIELDS(Request::LaunchCoreApp, f("app", s.app); f("path", s.path))
VORN_FIELDS(Request::ExecuteWasm, f("ext_id", s.ext_id); f("action", s.action); f("payload", s.payload))
VORN_FIELDS(Request::InstallExtension, f("archive_path", s.archive_path))

VORN_FIELDS(FileEntry, f("name", s.name); f("path", s.path); f("is_directory", s.is_directory); f("size", s.size))
VORN_FIELDS(PeerInfo, f("id", s.id); f("name", s.name); f("connected", s.connected))
VORN_FIELDS(SpaceInfo, f("id", s.id); f("name", s.name); f("path", s.path); f("mounted", s.mounted))
VORN_FIELDS(DiscoveredPeerInfo, f("peer_id", s.peer_id); f("short_name", s.short_name); f("device_name", s.device_name))

VORN_FIELDS(Response::FileContent, f("content", s.content))
VORN_FIELDS(Response::DirectoryListing, f("entries", s.entries))
VORN_FIELDS(Response::Success, f("message", s.message))
VORN_FIELDS(Response::SpacesList, f("spaces", s.spaces))
VORN_FIELDS(Response::SpaceCreated, f("space_id", s.space_id))
VORN_FIELDS(Response::SyncStatus, f("status", s.status); f("peers", s.peers))
VORN_FIELDS(Response::PeersList, f("peers", s.peers))
VORN_FIELDS(Response::DiscoveredPeersList, f("peers", s.peers))
VORN_FIELDS(Response::PerfStats, f("crdt_apply_count", s.crdt_apply_count); f("crdt_apply_avg_ms", s.crdt_apply_avg_ms);
            f("crdt_encode_count", s.crdt_encode_count); f("crdt_encode_avg_ms", s.crdt_encode_avg_ms))
VORN_FIELDS(Response::TrashEntries, f("entries", s.entries))
VORN_FIELDS(Response::Error, f("message", s.message))
VORN_FIELDS(Response::WasmExecutionResult, f("result", s.result))

// The trash record leaves absent optional members out; it has a writer of its own below, and
// this table serves its reader.
VORN_FIELDS(TrashBy, f("peer", s.peer); f("label", s.label))
VORN_FIELDS(TrashRecord, f("version", s.version); f("id", s.id); f("original", s.original); f("kind", s.kind);
            f("deleted_at", s.deleted_at); f("cause", s.cause); f("by", s.by); f("size", s.size);
            f("content_hash", s.content_hash); f("file_id", s.file_id))

VORN_FIELDS(UnreadableRow, f("id", s.id))

#undef VORN_FIELDS
#undef VORN_NO_FIELDS

template <class T>
struct RecordName;
// The names in these specialisations only serve error texts: read_list puts "struct " in front to
// say what it expected of a list item. A new record type that appears in a list needs one, or
// read_list does not compile for it.
template <>
struct RecordName<FileEntry> {
  static constexpr std::string_view value = "FileEntry";
};
template <>
struct RecordName<PeerInfo> {
  static constexpr std::string_view value = "PeerInfo";
};
template <>
struct RecordName<SpaceInfo> {
  static constexpr std::string_view value = "SpaceInfo";
};
template <>
struct RecordName<DiscoveredPeerInfo> {
  static constexpr std::string_view value = "DiscoveredPeerInfo";
};
template <>
struct RecordName<TrashRecord> {
  // Trash records reach read_list inside Listed, which takes the other branch there, and
  // read_listed spells out "struct Entry" itself; hence the maybe_unused mark.
  [[maybe_unused]] static constexpr std::string_view value = "Entry";
};
template <>
struct RecordName<TrashBy> {
  [[maybe_unused]] static constexpr std::string_view value = "By";
};

// ---- writing ------------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view text) { util::append_json_string(out, text); }

struct Writer;
// Declared ahead because Writer's list overload calls it, while its definition in turn needs the
// complete Writer.
template <class T>
void write_record(std::string& out, const T& record);
void write_trash_record(std::string& out, const TrashRecord& r);
void write_listed(std::string& out, const Listed& row);

// The callable that a field table is given when writing: each overload appends one name and its
// value. Use a fresh Writer for each JSON object, since the comma state belongs to one object; the
// braces are the caller's work.
struct Writer {
  std::string& out;
  // True until the first key is written, so that the comma goes between members and not before the
  // first.
  bool first = true;

  void key(std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, name);
    out.push_back(':');
  }
  void operator()(std::string_view name, const std::string& v) {
    key(name);
    write_string(out, v);
  }
  // An absent value is written as null and the name is kept, unlike in trash records, where the
  // writer leaves the member out. The reader takes both forms.
  void operator()(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (v) write_string(out, *v);
    else out += "null";
  }
  void operator()(std::string_view name, bool v) {
    key(name);
    out += v ? "true" : "false";
  }
  void operator()(std::string_view name, std::uint64_t v) {
    key(name);
    out += std::to_string(v);
  }
  void operator()(std::string_view name, const std::optional<std::uint64_t>& v) {
    key(name);
    if (v) out += std::to_string(*v);
    else out += "null";
  }
  void operator()(std::string_view name, double v) {
    key(name);
    out += util::format_json_double(v);
  }
  template <class T>
  void operator()(std::string_view name, const std::vector<T>& list) {
    key(name);
    out.push_back('[');
    bool first_item = true;
    for (const auto& item : list) {
      if (!first_item) out.push_back(',');
      first_item = false;
      // Listed is a variant without a field table, so it cannot go through write_record.
      if constexpr (std::is_same_v<T, Listed>) {
        write_listed(out, item);
      } else {
        write_record(out, item);
      }
    }
    out.push_back(']');
  }
};

// Walks the const overload of the record's field table; a record without members gives {}.
template <class T>
void write_record(std::string& out, const T& record) {
  out.push_back('{');
  Writer w{out};
  fields(record, w);
  out.push_back('}');
}

// Written by hand because by, content_hash and file_id must vanish when absent, where Writer would
// put null. Kind and cause are also enumerations, which the table would hand to Writer without an
// overload for them.
void write_trash_record(std::string& out, const TrashRecord& r) {
  out.push_back('{');
  Writer w{out};
  w.key("version");
  out += std::to_string(r.version);
  w("id", r.id);
  w("original", r.original);
  // The text is copied into a std::string because Writer has no overload for a string_view value.
  w("kind", std::string(trash_kind_text(r.kind)));
  w("deleted_at", r.deleted_at);
  w("cause", std::string(trash_cause_text(r.cause)));
  if (r.by) {
    w.key("by");
    out.push_back('{');
    // The nested object needs its own comma state. When by is present but holds neither peer nor
    // label, the result is "by":{}, which reads back as present and empty, not as absent.
    Writer inner{out};
    if (r.by->peer) inner("peer", *r.by->peer);
    if (r.by->label) inner("label", *r.by->label);
    out.push_back('}');
  }
  w("size", r.size);
  if (r.content_hash) w("content_hash", *r.content_hash);
  if (r.file_id) w("file_id", *r.file_id);
  out.push_back('}');
}

// An unreadable row is written with its id alone, such as {"id":"x"}. Reading that back fails as a
// trash record for lack of the required members and then succeeds as an UnreadableRow, so the row
// keeps its kind.
void write_listed(std::string& out, const Listed& row) {
  if (const auto* record = std::get_if<TrashRecord>(&row)) {
    write_trash_record(out, *record);
  } else {
    out += "{\"id\":";
    write_string(out, std::get<UnreadableRow>(row).id);
    out.push_back('}');
  }
}

// ---- reading ------------------------------------------------------------------------------------

std::string names_list(const std::string_view* names, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

bool unknown_variant(Reader& r, std::string_view given, const std::string_view* names, std::size_t n) {
  return r.fail("unknown variant `" + std::string(given) + "`, expected one of " + names_list(names, n));
}

// Exact, case-sensitive comparison. The position returned is used directly as a variant index, so
// callers must pass the table that belongs to their variant.
std::optional<std::size_t> find_name(std::string_view given, const std::string_view* names, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (names[i] == given) return i;
  }
  return std::nullopt;
}

// One member to be read: read_slots matches the name or the position and then calls read, which
// must consume the whole value. The name is a view, so it has to refer to text that outlives the
// slot; the field tables pass literals.
struct FieldSlot {
  std::string_view name;
  // Applies to the object form only: a required member that never appears makes the record fail.
  bool required = true;
  // Applies to the array form only: the array may end just before this slot. An optional member
  // without this flag still needs a null in its place there.
  bool omittable_in_array = false;
  std::function<bool(Reader&)> read;
};

// Declared ahead for read_list and Collector, which call it for nested records. The default
// argument belongs here, as the definition further down may not repeat it.
template <class T>
bool read_record(Reader& r, const std::string& expecting, T& out, bool allow_array = true);
bool read_listed(Reader& r, Listed& out);

bool read_kind(Reader& r, TrashKind& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  if (text == "file") out = TrashKind::File;
  else if (text == "folder") out = TrashKind::Folder;
  else return r.fail("unknown variant `" + text + "`, expected `file` or `folder`");
  return true;
}

bool read_cause(Reader& r, TrashRecordCause& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  // Tries the enumerators 0 to 5 against trash_cause_text, so reading and writing share one
  // spelling. A new cause needs this bound raised, and the list below, which only feeds the error
  // text, extended together with its count of 6.
  for (int i = 0; i <= 5; ++i) {
    const auto c = static_cast<TrashRecordCause>(i);
    if (trash_cause_text(c) == text) {
      out = c;
      return true;
    }
  }
  static constexpr std::string_view kCauses[] = {"peer-delete",         "peer-folder-delete", "local-delete",
                                                 "local-folder-delete", "cli-folder-delete",  "conflict-resolved"};
  return unknown_variant(r, text, kCauses, 6);
}

template <class T>
bool read_list(Reader& r, std::vector<T>& out) {
  if (r.failed()) return false;
  // The next call would also accept an object, so anything but an opening bracket is refused
  // beforehand; {} is therefore not an empty list.
  if (r.peek() != Token::BeginArray) return r.invalid_type("a sequence");
  bool is_array = true;
  if (!r.enter_object_or_array(is_array, "a sequence")) return false;
  // Earlier content is dropped, and items are appended as they are read, so after a failure the
  // list may hold the items that came before the bad one.
  out.clear();
  for (bool first = true;; first = false) {
    bool done = false;
    if (!r.next_element(done, first)) return false;
    if (done) return true;
    // A new item on each round, so that an optional member missing from one element does not keep
    // the value of the element before it.
    T item{};
    bool ok = false;
    if constexpr (std::is_same_v<T, Listed>) {
      ok = read_listed(r, item);
    } else {
      ok = read_record(r, "struct " + std::string(RecordName<T>::value), item);
    }
    if (!ok) return false;
    out.push_back(std::move(item));
  }
}

// Collects the read steps of one record's members.
struct Collector {
  // Each slot's function refers to a member of the record by reference. The record must therefore
  // stay in place until the slots have been read, as it does inside read_record.
  std::vector<FieldSlot> slots;

  void operator()(std::string_view name, std::string& v) {
    slots.push_back({name, true, false, [&v](Reader& r) { return r.read_string(v); }});
  }
  void operator()(std::string_view name, std::optional<std::string>& v) {
    // Null empties the member. If the name does not occur at all this function is not run, and the
    // member keeps what the record held before.
    slots.push_back({name, false, false, [&v](Reader& r) {
                       bool present = false;
                       std::string text;
                       if (!r.read_optional_string(present, text)) return false;
                       if (present) v = std::move(text);
                       else v.reset();
                       return true;
                     }});
  }
  void operator()(std::string_view name, bool& v) {
    slots.push_back({name, true, false, [&v](Reader& r) { return r.read_bool(v); }});
  }
  void operator()(std::string_view name, std::uint64_t& v) {
    slots.push_back({name, true, false, [&v](Reader& r) { return r.read_u64(v); }});
  }
  void operator()(std::string_view name, std::uint32_t& v) {
    slots.push_back({name, true, false, [&v](Reader& r) { return r.read_u32(v); }});
  }
  void operator()(std::string_view name, std::optional<std::uint64_t>& v) {
    slots.push_back({name, false, false, [&v](Reader& r) {
                       // The null has to be consumed here, or the reader would still stand on it
                       // when read_slots looks for the next member.
                       if (r.peek() == Token::Null) {
                         r.consume();
                         v.reset();
                         return true;
                       }
                       std::uint64_t n = 0;
                       if (!r.read_u64(n)) return false;
                       v = n;
                       return true;
                     }});
  }
  void operator()(std::string_view name, double& v) {
    slots.push_back({name, true, false, [&v](Reader& r) { return r.read_f64(v); }});
  }
  void operator()(std::string_view name, TrashKind& v) {
    slots.push_back({name, true, false, [&v](Reader& r) { return read_kind(r, v); }});
  }
  void operator()(std::string_view name, TrashRecordCause& v) {
    slots.push_back({name, true, false, [&v](Reader& r) { return read_cause(r, v); }});
  }
  void operator()(std::string_view name, std::optional<TrashBy>& v) {
    slots.push_back({name, false, false, [&v](Reader& r) {
                       if (r.peek() == Token::Null) {
                         r.consume();
                         v.reset();
                         return true;
                       }
                       // Read into a local value first, so the member changes only when the whole
                       // nested record was accepted.
                       TrashBy by;
                       if (!read_record(r, "struct By", by)) return false;
                       v = std::move(by);
                       return true;
                     }});
  }
  template <class T>
  void operator()(std::string_view name, std::vector<T>& v) {
    // Lists are required: "entries":[] is accepted, but leaving entries out is a missing field.
    slots.push_back({name, true, false, [&v](Reader& r) { return read_list(r, v); }});
  }
};

std::string element_count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// Reads the members of a record in object or array form into the slots.
bool read_slots(Reader& r, const std::string& expecting, std::vector<FieldSlot>& slots, bool allow_array) {
  bool is_array = false;
  if (allow_array) {
    if (!r.enter_object_or_array(is_array, expecting)) return false;
  } else {
    if (!r.enter_object(expecting)) return false;
  }
  // In array form values are matched to slots by position alone. For an envelope, [7,"Ping"] fills
  // id and message and then ends at the omittable sent_at_ms, which succeeds; [7] ends at slot 1
  // and fails with "invalid length 1, expected struct IpcEnvelope with 3 elements".
  if (is_array) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      bool done = false;
      if (!r.next_element(done, i == 0)) return false;
      if (done) {
        if (slots[i].omittable_in_array) return true;
        return r.fail("invalid length " + std::to_string(i) + ", expected " + expecting + " with " +
                      element_count_text(slots.size()));
      }
      if (!slots[i].read(r)) return false;
    }
    // Each slot has its value, so the array has to close at this point.
    return r.close_array();
  }
  // Object members may come in any order, so each slot is ticked off here to catch repeated names
  // during the loop and missing ones after it.
  std::vector<bool> seen(slots.size(), false);
  for (bool first = true;; first = false) {
    std::string key;
    bool done = false;
    if (!r.next_key(key, done, first)) return false;
    if (done) break;
    bool matched = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].name != key) continue;
      matched = true;
      // A repeated name is refused before its second value is read, so the first value is not
      // overwritten.
      if (seen[i]) return r.fail("duplicate field `" + key + "`");
      seen[i] = true;
      if (!slots[i].read(r)) return false;
      break;
    }
    // Members with unknown names are read past and ignored, which lets a text carry more than this
    // record knows.
    if (!matched && !r.skip_value()) return false;
  }
  // Can only run once the object has ended. With several members missing, the error names the
  // first in declaration order.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!seen[i] && slots[i].required) return r.fail("missing field `" + std::string(slots[i].name) + "`");
  }
  return true;
}

template <class T>
bool read_record(Reader& r, const std::string& expecting, T& out, bool allow_array) {
  // A reader that has already failed is not used further, so its first failure remains the one
  // reported.
  if (r.failed()) return false;
  Collector c;
  // Picks the non-const overload of the field table, which gives Collector references into out;
  // nothing is read until read_slots runs. Members are then filled directly, so a failure can
  // leave out partly changed.
  fields(out, c);
  return read_slots(r, expecting, c.slots, allow_array);
}

bool read_listed(Reader& r, Listed& out) {
  if (r.failed()) return false;
  // Both attempts start at this offset and at the current depth, each on its own reader over the
  // same source.
  const std::size_t start = r.token_start();
  // First as a trash record, on a reader of its own so that a refusal leaves this one intact.
  Reader as_record(r.source(), start, r.depth());
  TrashRecord record;
  if (read_record(as_record, "struct Entry", record)) {
    out = std::move(record);
    // The trial reader did the reading, so this one still stands before the value and must be
    // moved past what was consumed.
    r.rewind_to(as_record.consumed_offset());
    return true;
  }
  // A syntax failure means the text itself is malformed, so a second attempt would not help and
  // the failure is passed on. Other failures mean only that the value does not fit a trash record.
  if (as_record.failure() == json::FailureKind::Syntax) return r.adopt_failure(as_record);
  // Then as an unreadable row, which needs only an object with a text id.
  Reader as_unreadable(r.source(), start, r.depth());
  UnreadableRow row;
  // Unknown members are skipped here too, so {"id":"a","kind":"link"}, refused above for its kind,
  // is kept as a row with the id "a". The last argument rules out the array form, so ["a"] is no
  // such row.
  if (read_record(as_unreadable, "struct Unreadable", row, false)) {
    out = std::move(row);
    r.rewind_to(as_unreadable.consumed_offset());
    return true;
  }
  if (as_unreadable.failure() == json::FailureKind::Syntax) return r.adopt_failure(as_unreadable);
  return r.fail("data did not match any variant of untagged enum Listed");
}

// An alternative without data members counts as a unit variant, which is written as a bare name
// for requests. Giving such a struct its first member therefore changes its JSON form as well.
template <class V>
constexpr bool is_unit_v = std::is_empty_v<V>;

// Reads alternative `I` of a variant from its member value (the reader is at the value).
template <class Variant, std::size_t I>
bool read_alternative(Reader& r, Variant& out, const std::string& expecting) {
  using Alt = std::variant_alternative_t<I, Variant>;
  Alt value{};
  if constexpr (is_unit_v<Alt>) {
    // In object form a unit variant must carry null, as in {"ListSpaces":null}.
    if (!r.read_null()) return false;
  } else {
    if (!read_record(r, expecting, value)) return false;
  }
  out.template emplace<I>(std::move(value));
  return true;
}

template <class Variant, std::size_t... I>
bool read_alternative_at(Reader& r, Variant& out, std::size_t index, const std::string& expecting,
                         std::index_sequence<I...>) {
  bool ok = false;
  (void)((I == index ? (ok = read_alternative<Variant, I>(r, out, expecting), true) : false) || ...);
  return ok;
}

template <class Variant, std::size_t... I>
bool is_unit_at(std::size_t index, std::index_sequence<I...>) {
  bool unit = false;
  (void)((I == index ? (unit = is_unit_v<std::variant_alternative_t<I, Variant>>, true) : false) || ...);
  return unit;
}

// The constexpr test keeps emplace from being compiled for alternatives with members. An index of
// such an alternative would leave out untouched, which is why read_tagged asks is_unit_at first.
template <class Variant, std::size_t... I>
void emplace_unit_at(Variant& out, std::size_t index, std::index_sequence<I...>) {
  (
      [&] {
        if constexpr (is_unit_v<std::variant_alternative_t<I, Variant>>) {
          if (I == index) out.template emplace<I>();
        }
      }(),
      ...);
}

// An externally tagged union: a bare string for a unit variant, or an object with one member
// named after the variant. `unit_allowed` false: no variant may be a bare name.
template <class Variant>
bool read_tagged(Reader& r, Variant& out, const std::string_view* names, std::size_t n, std::string_view type_name) {
  constexpr std::size_t kCount = std::variant_size_v<Variant>;
  using Seq = std::make_index_sequence<kCount>;
  if (r.failed()) return false;
  const Token t = r.peek();
  if (t == Token::String) {
    // The name is taken out of the reader while the token is still current; consume comes only
    // after the name is accepted.
    std::string name = std::move(r.text());
    const auto index = find_name(name, names, n);
    if (!index) return unknown_variant(r, name, names, n);
    // A variant with members cannot stand as a bare name: "ReadFile" alone is refused, while
    // "ListSpaces" is complete.
    if (!is_unit_at<Variant>(*index, Seq{})) return r.fail("invalid type: unit variant, expected struct variant");
    r.consume();
    emplace_unit_at(out, *index, Seq{});
    return true;
  }
  if (t == Token::Error || t == Token::End) return r.invalid_type("a value");
  if (t != Token::BeginObject) return r.fail("expected value");
  r.consume();
  if (r.peek() != Token::String) {
    if (r.peek() == Token::EndObject) return r.fail("expected value");
    return r.invalid_type("a variant name");
  }
  std::string name = std::move(r.text());
  r.consume();
  if (r.peek() != Token::NameSeparator) return r.invalid_type("`:`");
  r.consume();
  // Looked up only after the colon, so a missing colon is reported ahead of an unknown name.
  const auto index = find_name(name, names, n);
  if (!index) return unknown_variant(r, name, names, n);
  // Gives error texts such as "struct variant CommandRequest::ReadFile" as the thing expected.
  const std::string expecting = "struct variant " + std::string(type_name) + "::" + name;
  if (!read_alternative_at(r, out, *index, expecting, Seq{})) return false;
  // The object closes after its one member.
  if (r.peek() == Token::EndObject) {
    r.consume();
    return true;
  }
  if (r.peek() == Token::End || r.peek() == Token::Error) return r.invalid_type("`}`");
  // A second member ends up here, as in {"StopSync":null,"x":1}. By then out already holds the new
  // alternative, so only the returned result tells whether it may be used.
  return r.fail("expected value");
}

// Follows the same steps as read_tagged but is written separately, because Command and Response
// wrap another tagged union and not a record with a field table:
// {"Command":{"ReadFile":{"path":"a"}}}.
bool read_message(Reader& r, IpcMessage& out) {
  if (r.failed()) return false;
  const Token t = r.peek();
  if (t == Token::String) {
    std::string name = std::move(r.text());
    const auto index = find_name(name, kIpcMessageNames, kIpcMessageCount);
    if (!index) return unknown_variant(r, name, kIpcMessageNames, kIpcMessageCount);
    // Command and Response, at 0 and 1, need a payload and so cannot be bare names.
    if (*index < 2) return r.fail("invalid type: unit variant, expected newtype variant");
    r.consume();
    if (*index == 2) out = IpcMessage::Ping{};
    else if (*index == 3) out = IpcMessage::Pong{};
    else out = IpcMessage::Shutdown{};
    return true;
  }
  if (t == Token::Error || t == Token::End) return r.invalid_type("a value");
  if (t != Token::BeginObject) return r.fail("expected value");
  r.consume();
  if (r.peek() != Token::String) {
    if (r.peek() == Token::EndObject) return r.fail("expected value");
    return r.invalid_type("a variant name");
  }
  std::string name = std::move(r.text());
  r.consume();
  if (r.peek() != Token::NameSeparator) return r.invalid_type("`:`");
  r.consume();
  const auto index = find_name(name, kIpcMessageNames, kIpcMessageCount);
  if (!index) return unknown_variant(r, name, kIpcMessageNames, kIpcMessageCount);
  if (*index == 0) {
    IpcMessage::Command command;
    if (!read_command_request(r, command.request)) return false;
    out = std::move(command);
  } else if (*index == 1) {
    IpcMessage::Response response;
    if (!read_command_response(r, response.response)) return false;
    out = std::move(response);
  } else {
    // The payload-free messages also accept the object form, but only with null, as in
    // {"Ping":null}.
    if (!r.read_null()) return false;
    if (*index == 2) out = IpcMessage::Ping{};
    else if (*index == 3) out = IpcMessage::Pong{};
    else out = IpcMessage::Shutdown{};
  }
  if (r.peek() == Token::EndObject) {
    r.consume();
    return true;
  }
  if (r.peek() == Token::End || r.peek() == Token::Error) return r.invalid_type("`}`");
  return r.fail("expected value");
}

// The slots are built by hand because message needs read_message, and sent_at_ms alone may be left
// off the end of the array form. They write straight into out: {"id":5,"message":"Nope"} fails but
// leaves the id at 5.
bool read_envelope(Reader& r, IpcEnvelope& out) {
  FieldSlot id{"id", true, false, [&out](Reader& rd) { return rd.read_u64(out.id); }};
  FieldSlot message{"message", true, false, [&out](Reader& rd) { return read_message(rd, out.message); }};
  FieldSlot sent{"sent_at_ms", false, true, [&out](Reader& rd) {
                   if (rd.peek() == Token::Null) {
                     rd.consume();
                     out.sent_at_ms.reset();
                     return true;
                   }
                   std::uint64_t n = 0;
                   if (!rd.read_u64(n)) return false;
                   out.sent_at_ms = n;
                   return true;
                 }};
  std::vector<FieldSlot> slots;
  slots.push_back(std::move(id));
  slots.push_back(std::move(message));
  slots.push_back(std::move(sent));
  return read_slots(r, "struct IpcEnvelope", slots, true);
}

template <class F>
ReadOutcome read_whole(std::string_view text, F&& read) {
  Reader r(text);
  ReadOutcome outcome;
  // finish runs only after a successful read, so that text left over after the value also counts
  // as a failure. The error is filled in only when the outcome is not ok.
  outcome.ok = read(r) && r.finish();
  if (!outcome.ok) outcome.error = r.error();
  return outcome;
}

}  // namespace
}  // namespace vorn::core

namespace vorn::core {

bool read_command_request(json::Reader& reader, CommandRequest& out) {
  return read_tagged(reader, out.value, kCommandRequestNames, kCommandRequestCount, "CommandRequest");
}

bool read_command_response(json::Reader& reader, CommandResponse& out) {
  return read_tagged(reader, out.value, kCommandResponseNames, kCommandResponseCount, "CommandResponse");
}

ReadOutcome read_ipc_envelope_text(std::string_view body, IpcEnvelope& out) {
  return read_whole(body, [&out](Reader& r) { return read_envelope(r, out); });
}

ReadOutcome read_command_request_text(std::string_view text, CommandRequest& out) {
  return read_whole(text, [&out](Reader& r) { return read_command_request(r, out); });
}

ReadOutcome read_command_response_text(std::string_view text, CommandResponse& out) {
  return read_whole(text, [&out](Reader& r) { return read_command_response(r, out); });
}

// Appends to out without clearing it, which lets the envelope writer nest the result. A request
// without members becomes just its quoted name, "ListSpaces"; others become an object with one
// member, {"ReadFile":{"path":"a"}}. read_tagged accepts both.
void write_command_request_json(const CommandRequest& request, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        const std::string_view name = kCommandRequestNames[request.value.index()];
        if constexpr (std::is_empty_v<V>) {
          write_string(out, name);
        } else {
          out.push_back('{');
          write_string(out, name);
          out.push_back(':');
          write_record(out, v);
          out.push_back('}');
        }
      },
      request.value);
}

// Unlike requests, responses have no bare-name form here: the fields are wrapped in an object
// under the variant name, as in {"Success":{"message":...}}.
void command_response_to_json(const CommandResponse& response, std::string& out) {
  std::visit(
      [&](const auto& v) {
        out.push_back('{');
        write_string(out, kCommandResponseNames[response.value.index()]);
        out.push_back(':');
        write_record(out, v);
        out.push_back('}');
      },
      response.value);
}

// Appends the members in the fixed order id, message, sent_at_ms. An envelope with id 7, a Ping
// and no time gives {"id":7,"message":"Ping","sent_at_ms":null}; the time is written as null, not
// dropped, though the reader would accept its absence.
void write_ipc_envelope_json(const IpcEnvelope& envelope, std::string& out) {
  out += "{\"id\":";
  out += std::to_string(envelope.id);
  out += ",\"message\":";
  switch (envelope.message.value.index()) {
    case 0:
      out += "{\"Command\":";
      write_command_request_json(std::get<0>(envelope.message.value).request, out);
      out.push_back('}');
      break;
    case 1:
      out += "{\"Response\":";
      command_response_to_json(std::get<1>(envelope.message.value).response, out);
      out.push_back('}');
      break;
    // Ping, Pong and Shutdown hold no payload and are written as bare names, the short form
    // read_message takes first.
    default: write_string(out, kIpcMessageNames[envelope.message.value.index()]); break;
  }
  out += ",\"sent_at_ms\":";
  if (envelope.sent_at_ms) out += std::to_string(*envelope.sent_at_ms);
  else out += "null";
  out.push_back('}');
}

std::string command_request_json(const CommandRequest& request) {
  std::string out;
  write_command_request_json(request, out);
  return out;
}

std::string command_response_json(const CommandResponse& response) {
  std::string out;
  command_response_to_json(response, out);
  return out;
}

}  // namespace vorn::core
