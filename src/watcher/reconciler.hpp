#pragma once

// The reconcile pass: brings a space's manifest in line with what is on disk and reports what
// changed as `WorkspaceEvent`s. This is where edits, creations, deletions and renames made behind
// the program's back turn into file ids, CRDT state files, manifest entries and events.
//
// The pass reads as little as it can: a gate on modification time and size decides whether an
// existing file is looked at at all, and the fast hash (size + first 64 KiB) decides whether its
// content changed, or whether a new file is a renamed old one.
//
//   SpaceManifest m{.space_id = id};
//   auto events = reconcile_space(root, m, &anti_loop);   // blocking: run it on the blocking pool
//
// A pass is refused (an error, nothing read as deleted, nothing written) when the space folder
// or its ".vorn" folder is not there or the space folder cannot be listed: an unmounted or
// vanished space must never be taken for one whose files were all deleted. Files below a folder
// that cannot be listed are left as the manifest has them for the same reason.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/manifest.hpp"

namespace vorn::workspace {
class AntiLoop;
}

namespace vorn::watcher {

namespace fs = std::filesystem;
using workspace::FileMeta;
using workspace::SpaceManifest;

// One reported change of a watched space. Paths are relative to the space folder; the pass's own
// paths always use '/'.
struct WorkspaceEvent {
  // FolderCreated: an empty folder that was not there at the last pass (one holding files is
  // made on the other side by the creations of its files). FolderDeleted: a folder that held no
  // file at the last pass and is gone (one holding files goes on the other side with the
  // deletions of its files); of a gone tree only its top folder.
  enum class Kind : std::uint8_t { Created, Modified, Deleted, Renamed, TrashChanged, FolderCreated, FolderDeleted };
  Kind kind = Kind::Created;
  std::string path;  // Created, Modified, Deleted, FolderCreated, FolderDeleted
  std::string from;  // Renamed
  std::string to;    // Renamed
  // The number of the reconcile pass that found the change (`AntiLoop::begin_pass`); 0 for an
  // event announced ahead of a pass. Not part of what the event says.
  std::uint64_t pass = 0;

  static WorkspaceEvent created(std::string path) { return {Kind::Created, std::move(path), {}, {}, 0}; }
  static WorkspaceEvent modified(std::string path) { return {Kind::Modified, std::move(path), {}, {}, 0}; }
  static WorkspaceEvent deleted(std::string path) { return {Kind::Deleted, std::move(path), {}, {}, 0}; }
  static WorkspaceEvent renamed(std::string from, std::string to) {
    return {Kind::Renamed, {}, std::move(from), std::move(to), 0};
  }
  static WorkspaceEvent folder_created(std::string path) { return {Kind::FolderCreated, std::move(path), {}, {}, 0}; }
  static WorkspaceEvent folder_deleted(std::string path) { return {Kind::FolderDeleted, std::move(path), {}, {}, 0}; }
  static WorkspaceEvent trash_changed() { return {Kind::TrashChanged, {}, {}, {}, 0}; }

  bool operator==(const WorkspaceEvent& o) const {
    return kind == o.kind && path == o.path && from == o.from && to == o.to;
  }
};

// "Created(a.txt)", "Renamed(a.txt -> b.txt)", "TrashChanged" (logs and test messages).
std::string describe(const WorkspaceEvent& event);

// The disk as the walk saw it: relative path ('/' separators) -> entry with `size` and
// `updated_at` (modification time, whole seconds since 1970; 0 before 1970) and empty texts, and
// the relative paths of the folders.
struct SpaceListing {
  std::map<std::string, FileMeta> files;
  std::set<std::string> folders;
};

// Walks the space without following symbolic links into folders. Skips everything whose
// relative path has a component beginning with '.' (".vorn" among them). A symbolic link to a
// file counts as a file (with the target's size and time), one to a folder as a folder that is
// not entered. Unreadable entries are left out; never fails.
SpaceListing list_space_files(const fs::path& root);

// Streams the file in 64 KiB chunks through SHA-256 with every CR LF turned into LF (a lone CR
// stays, also a final one) and stores the lower-case hex digest in `meta.content_hash`; the empty
// text when the file cannot be opened or read.
void refresh_content_hash(FileMeta& meta, const fs::path& path);

// Exactly 64 hex digits (either case), high nibble first -> 32 bytes; anything else nullopt.
std::optional<std::array<std::uint8_t, 32>> parse_hex_hash(std::string_view text);

// Why a pass did not run.
struct ReconcileError {
  enum class Kind : std::uint8_t {
    ManifestUnreadable,  // the manifest exists but cannot be read
    SpaceMissing,        // the space folder is not there or is not a folder
    VornMissing,         // the space's ".vorn" folder is not there
    SpaceUnreadable,     // the space folder cannot be listed
  };
  Kind kind = Kind::ManifestUnreadable;
  std::string message;
};

// The folders one pass saw, for the next pass to tell the new ones by. Before its first pass
// (`primed` false) nothing is new.
struct FolderMemory {
  bool primed = false;
  std::set<std::string> folders;
  std::set<std::string> fileless;  // those of `folders` that held no file at any depth
};

// How a pass spreads its work.
struct PassOptions {
  // Threads that read, hash and seed the documents of new files (the caller's among them);
  // 0: one per core. Whatever the number, the pass gives the same ids, entries and events.
  unsigned workers = 0;
  // Called once the disk has been listed and before the pass saves anything: tests change the
  // space there, as another writer working meanwhile would.
  std::function<void()> after_listing{};
  // When given: the pass reports the empty folders not in it as FolderCreated and the fileless
  // folders of it that are gone as FolderDeleted (after its other events), and leaves in it the
  // folders it saw.
  FolderMemory* folders = nullptr;
};

// One pass over the space. `manifest` supplies the space id on entry; on success it holds the
// manifest as saved (or, when saving failed, as the pass computed it). On error it is untouched.
// `anti_loop`, when given, is asked for the fast hashes of content the sync layer wrote.
// Blocking.
//
// The state files of new files are written without a flush each and made durable together,
// with one flush of the file system, before the manifest that names them is saved: a crash
// leaves the old manifest (the next pass does the work again) or the new one with all its states.
std::expected<std::vector<WorkspaceEvent>, ReconcileError> reconcile_space(const fs::path& root,
                                                                           SpaceManifest& manifest,
                                                                           workspace::AntiLoop* anti_loop = nullptr,
                                                                           const PassOptions& options = {});

}  // namespace vorn::watcher
