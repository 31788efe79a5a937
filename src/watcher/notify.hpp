#pragma once

// File-system change notification for one folder tree, over inotify.
//
// `Watcher::start` watches a folder and everything below it: every folder gets its own inotify
// watch, folders that appear later (created or moved in) get one as soon as they are seen, and
// the files a new folder already holds when its watch lands are reported as created, so nothing
// made in the gap is missed. Symbolic links are never followed.
//
// Each change reaches the handler as one `Notification`, on the watcher's own thread, in the order
// the kernel queued them. Reads are never reported: there is no notification for an access, an
// open, or the close of a file that was not opened for writing, so a reader (a reconcile pass
// hashing files) does not cause notifications of its own.
//
// Renames come as two halves, `RenameFrom` then `RenameTo`, both carrying the kernel's rename
// cookie as `tracker`; the watcher pairs them by that cookie and gives the `RenameTo` of a pair
// its source as `paired_from`. A source moved out of the tree has no `RenameTo`, and a
// destination moved in from outside has no `paired_from` (its tracker matches no `RenameFrom`). The watcher follows
// renamed folders itself, so later notifications beneath them carry the new paths, and it stops watching a folder moved
// out of the tree.
//
// Nothing is lost silently: when the kernel's event queue overflows, when a watch is lost (the
// watched folder itself removed or moved, a file system unmounted) or when a folder cannot be
// watched, the handler gets `RescanNeeded`; the consumer must then look at the whole tree again.
// After an overflow the watcher first re-walks the tree so every folder is watched again.
//
// The handler may block (for example sending into a full bounded channel): the watcher's thread
// waits, the kernel keeps queuing, and a queue that overflows meanwhile turns into
// `RescanNeeded`. Destroying the Watcher stops the thread; it waits for a handler call under way
// to return, so a handler must not wait for something that only the destroying thread would do.
//
// Typical use by a watch engine: the handler reduces each notification to the engine's own
// signal and sends it into the engine's bounded signal channel (capacity 100) with
// `send_blocking`, treating `RescanNeeded` as "something changed" (a full reconcile pass). In the
// engine's terms: `CloseWrite` is the access that closed a file opened for writing; `RenameFrom`
// and `RenameTo` are name changes of mode source and destination, paired by `tracker`; the
// watcher never sends one notification holding both halves; every other kind is "anything else".
// The paths begin with `root()`, so the engine makes them relative by cutting that prefix.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::watcher::notify {

namespace fs = std::filesystem;

enum class Kind : std::uint8_t {
  Create,        // a name appeared (file, folder or link)
  Modify,        // a file's content was written
  Metadata,      // permissions, times, owner or link count changed
  CloseWrite,    // a file that was open for writing was closed
  Remove,        // a name went away
  RenameFrom,    // the source half of a rename
  RenameTo,      // the destination half of a rename
  RescanNeeded,  // notifications may have been lost: look at everything again
};

std::string_view kind_name(Kind kind);

struct Notification {
  Kind kind = Kind::Modify;
  // The affected path, absolute (the watched root as given, made absolute, joined with the path
  // below it). RescanNeeded carries the root.
  std::vector<fs::path> paths;
  // RenameFrom and RenameTo: the rename cookie that pairs the two halves.
  std::optional<std::uint32_t> tracker;
  // RenameTo: the source path of the `RenameFrom` with the same cookie, when it was seen.
  std::optional<fs::path> paired_from;
  // The name is (or was) a folder.
  bool is_dir = false;
  // RescanNeeded: why ("event queue overflowed", "lost the watch of <path>", ...).
  std::string reason;
};

using Handler = std::function<void(Notification)>;

class Watcher {
 public:
  // Starts watching `root` (a folder, recursively; a file alone is watched too). A relative path
  // is taken relative to the current folder. Errors: "Input watch path is neither a file nor a
  // directory." for anything else that exists, the operating system's text otherwise (a missing
  // path, the inotify instance or watch limit). On error nothing keeps running.
  static std::expected<std::unique_ptr<Watcher>, std::string> start(const fs::path& root, Handler handler);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  const fs::path& root() const;
  // The number of inotify watches held right now (one per watched folder).
  std::size_t watch_count() const;

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::watcher::notify
