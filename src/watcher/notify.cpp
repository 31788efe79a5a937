#include "watcher/notify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace vorn::watcher::notify {

namespace {

constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK |
                                   IN_ONLYDIR;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// How long an unpaired rename source waits for its destination half before the watcher takes it
// for a move out of the tree (the kernel queues both halves together; this only covers
// a read that fell between them). A late destination is still handled, as a move in.
constexpr int kPairingWaitMs = 20;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_beneath(const std::string& path, const std::string& prefix) {
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Create: return "create";
    case Kind::Modify: return "modify";
    case Kind::Metadata: return "metadata";
    case Kind::CloseWrite: return "close-write";
    case Kind::Remove: return "remove";
    case Kind::RenameFrom: return "rename-from";
    case Kind::RenameTo: return "rename-to";
    case Kind::RescanNeeded: return "rescan-needed";
  }
  return "unknown";
}

struct Watcher::State {
  fs::path root;
  std::string root_text;
  bool root_is_dir = true;
  Handler handler;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  // Only the watcher's thread touches the maps after start; `count_mutex` guards what
  // watch_count() reads.
  std::unordered_map<int, std::string> wd_path;
  std::map<std::string, int> path_wd;
  mutable std::mutex count_mutex;
  std::size_t watches = 0;

  // Rename sources waiting for their destination half, by cookie.
  struct PendingMove {
    std::string path;
    bool is_dir = false;
    int age = 0;  // batches seen since it arrived
  };
  std::unordered_map<std::uint32_t, PendingMove> pending_moves;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void update_count() {
    std::lock_guard lock(count_mutex);
    watches = wd_path.size();
  }

  void deliver(Notification n) {
    try {
      handler(std::move(n));
    } catch (...) {
      // A handler's failure stays on its side; the watcher keeps running.
    }
  }

  void deliver_simple(Kind kind, const std::string& path, bool is_dir, std::optional<std::uint32_t> tracker = {}) {
    Notification n;
    n.kind = kind;
    n.paths.emplace_back(path);
    n.is_dir = is_dir;
    n.tracker = tracker;
    deliver(std::move(n));
  }

  void rescan(std::string reason) {
    Notification n;
    n.kind = Kind::RescanNeeded;
    n.paths.push_back(root);
    n.reason = std::move(reason);
    deliver(std::move(n));
  }

  // Adds (or refreshes) the watch of one folder. Returns 0 or the errno.
  int add_watch(const std::string& path) {
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), root_is_dir ? kDirMask : kFileMask);
    if (wd < 0) return errno;
    auto it = wd_path.find(wd);
    if (it != wd_path.end() && it->second != path) {
      // The same folder under a name we had not followed: the new name holds.
      auto old = path_wd.find(it->second);
      if (old != path_wd.end() && old->second == wd) path_wd.erase(old);
    }
    wd_path[wd] = path;
    path_wd[path] = wd;
    return 0;
  }

  // Watches `dir` and every folder below it. With `report`, each entry found below `dir` is
  // delivered as created (the folder was new, so whatever it holds is new too).
  // Returns the first error that is not a vanished entry, or 0.
  int add_tree(const std::string& dir, bool report) {
    int first_error = 0;
    int err = add_watch(dir);
    if (err != 0) return err == ENOENT || err == ENOTDIR ? 0 : err;
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      auto st = it->symlink_status(sec);
      if (sec) continue;
      const std::string child = it->path().string();
      const bool child_is_dir = fs::is_directory(st);
      if (report) deliver_simple(Kind::Create, child, child_is_dir);
      if (child_is_dir) {
        int e = add_tree(child, report);
        if (e != 0 && first_error == 0) first_error = e;
      }
    }
    return first_error;
  }

  // Forgets (and, when `remove`, drops from the kernel) every watch at or beneath `prefix`.
  void drop_tree(const std::string& prefix, bool remove) {
    auto it = path_wd.lower_bound(prefix);
    while (it != path_wd.end() && (it->first == prefix || is_beneath(it->first, prefix))) {
      int wd = it->second;
      wd_path.erase(wd);
      if (remove) ::inotify_rm_watch(inotify_fd, wd);
      it = path_wd.erase(it);
    }
  }

  // A folder renamed inside the tree: its watches (and those below it) now live under `to`.
  void move_tree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    auto it = path_wd.lower_bound(from);
    while (it != path_wd.end() && (it->first == from || is_beneath(it->first, from))) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = path_wd.erase(it);
    }
    for (auto& [path, wd] : moved) {
      wd_path[wd] = path;
      path_wd[path] = wd;
    }
  }

  // After an overflow: watch every folder of the tree again and drop watches of folders gone.
  void resync() {
    std::unordered_set<int> before;
    for (auto& [wd, path] : wd_path) before.insert(wd);
    wd_path.clear();
    path_wd.clear();
    if (root_is_dir) {
      add_tree(root_text, false);
    } else {
      add_watch(root_text);
    }
    for (int wd : before) {
      if (!wd_path.contains(wd)) ::inotify_rm_watch(inotify_fd, wd);
    }
    pending_moves.clear();
  }

  void resolve_pending(bool all) {
    for (auto it = pending_moves.begin(); it != pending_moves.end();) {
      if (all || it->second.age >= 1) {
        // No destination inside the tree: the item left it; stop watching a folder that did.
        if (it->second.is_dir) drop_tree(it->second.path, true);
        it = pending_moves.erase(it);
      } else {
        ++it->second.age;
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      resync();
      update_count();
      rescan("event queue overflowed");
      return;
    }
    auto wd_it = wd_path.find(ev.wd);
    if (wd_it == wd_path.end()) return;  // a watch already dropped
    const std::string dir = wd_it->second;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    const bool has_name = ev.len > 0 && ev.name[0] != '\0';
    const std::string path = has_name ? dir + "/" + ev.name : dir;
    const bool on_root = !has_name && dir == root_text;

    if (ev.mask & IN_UNMOUNT) {
      drop_tree(dir, false);
      update_count();
      rescan("the file system of " + dir + " was unmounted");
      return;
    }
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped a watch we still held (the folder vanished without a delete event we
      // saw, or its file system went away).
      wd_path.erase(ev.wd);
      auto p = path_wd.find(dir);
      if (p != path_wd.end() && p->second == ev.wd) path_wd.erase(p);
      update_count();
      rescan("lost the watch of " + dir);
      return;
    }
    if (!has_name) {
      // Events of a watched folder about itself. Those of a folder below the root are also
      // reported by its parent, under its name; only the root's matter here.
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (on_root) {
          drop_tree(root_text, true);
          update_count();
          rescan(ev.mask & IN_DELETE_SELF ? "the watched path was removed" : "the watched path was moved");
        } else if (ev.mask & IN_DELETE_SELF) {
          // Its removal is reported by the parent; forget the watch before its IN_IGNORED.
          auto p = path_wd.find(dir);
          if (p != path_wd.end() && p->second == ev.wd) path_wd.erase(p);
          wd_path.erase(ev.wd);
          update_count();
        }
        return;
      }
      if (!on_root) return;
      if (ev.mask & IN_MODIFY) deliver_simple(Kind::Modify, path, root_is_dir);
      if (ev.mask & IN_ATTRIB) deliver_simple(Kind::Metadata, path, root_is_dir);
      if (ev.mask & IN_CLOSE_WRITE) deliver_simple(Kind::CloseWrite, path, root_is_dir);
      return;
    }

    if (ev.mask & IN_CREATE) {
      deliver_simple(Kind::Create, path, is_dir);
      if (is_dir) {
        int err = add_tree(path, true);
        update_count();
        if (err != 0) rescan("could not watch " + path + ": " + errno_text(err));
      }
    }
    if (ev.mask & IN_MODIFY) deliver_simple(Kind::Modify, path, is_dir);
    if (ev.mask & IN_ATTRIB) deliver_simple(Kind::Metadata, path, is_dir);
    if (ev.mask & IN_CLOSE_WRITE) deliver_simple(Kind::CloseWrite, path, is_dir);
    if (ev.mask & IN_DELETE) deliver_simple(Kind::Remove, path, is_dir);
    if (ev.mask & IN_MOVED_FROM) {
      pending_moves[ev.cookie] = PendingMove{path, is_dir, 0};
      deliver_simple(Kind::RenameFrom, path, is_dir, ev.cookie);
    }
    if (ev.mask & IN_MOVED_TO) {
      std::optional<fs::path> source;
      auto pending = pending_moves.find(ev.cookie);
      if (pending != pending_moves.end()) {
        source = fs::path(pending->second.path);
        if (is_dir && pending->second.is_dir) move_tree(pending->second.path, path);
        pending_moves.erase(pending);
      } else if (is_dir) {
        // Moved in from outside the tree (or its source half came too late).
        int err = add_tree(path, false);
        update_count();
        if (err != 0) rescan("could not watch " + path + ": " + errno_text(err));
      }
      Notification n;
      n.kind = Kind::RenameTo;
      n.paths.emplace_back(path);
      n.is_dir = is_dir;
      n.tracker = ev.cookie;
      n.paired_from = std::move(source);
      deliver(std::move(n));
    }
  }

  // Reads what is queued; false when the inotify descriptor failed for good.
  bool read_batch() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    for (;;) {
      ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        rescan("could not read notifications: " + errno_text(errno));
        return false;
      }
      if (n == 0) return true;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      if (static_cast<std::size_t>(n) < buffer.size() / 2) return true;
    }
  }

  void run() {
    for (;;) {
      const int timeout = pending_moves.empty() ? -1 : kPairingWaitMs;
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        rescan("could not wait for notifications: " + errno_text(errno));
        return;
      }
      if (fds[0].revents != 0) return;
      if (r == 0) {
        resolve_pending(true);
        update_count();
        continue;
      }
      if (fds[1].revents & (POLLERR | POLLNVAL)) {
        rescan("the notification descriptor failed");
        return;
      }
      if (!read_batch()) return;
      if (!pending_moves.empty()) {
        resolve_pending(false);
        update_count();
      }
    }
  }
};

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::start(const fs::path& root, Handler handler) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) return std::unexpected(ec.message());
  // Drop a trailing separator so joined paths never hold "//".
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();

  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("Input watch path is neither a file nor a directory."));
  }

  auto state = std::make_unique<State>();
  state->root = fs::path(text);
  state->root_text = text;
  state->root_is_dir = S_ISDIR(st.st_mode);
  state->handler = std::move(handler);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return std::unexpected(errno_text(errno));
  state->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->stop_fd < 0) return std::unexpected(errno_text(errno));

  if (state->root_is_dir) {
    if (int err = state->add_watch(text); err != 0) return std::unexpected(errno_text(err));
    std::error_code wec;
    fs::directory_iterator it(text, fs::directory_options::skip_permission_denied, wec);
    for (; !wec && it != fs::directory_iterator(); it.increment(wec)) {
      std::error_code sec;
      if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
      if (int err = state->add_tree(it->path().string(), false); err != 0) {
        return std::unexpected("could not watch " + it->path().string() + ": " + errno_text(err));
      }
    }
  } else if (int err = state->add_watch(text); err != 0) {
    return std::unexpected(errno_text(err));
  }
  state->update_count();

  State* raw = state.get();
  try {
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  if (!state_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(state_->stop_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

const fs::path& Watcher::root() const { return state_->root; }

std::size_t Watcher::watch_count() const {
  std::lock_guard lock(state_->count_mutex);
  return state_->watches;
}

}  // namespace vorn::watcher::notify
