// Board items changed on two devices while apart: listing them and applying the person's answer.

#include <filesystem>

#include "common.hpp"
#include "crdt/board.hpp"
#include "crdt/bridge.hpp"
#include "crdt/document.hpp"
#include "crdt/file_lookup.hpp"
#include "sync/sync.hpp"
#include "util/log.hpp"
#include "watcher/reconciler.hpp"
#include "workspace/manifest.hpp"
#include "workspace/own_writes.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::desktop::commands {

namespace fs = std::filesystem;

namespace {

// A version that holds no line gives null, which keeps it distinct from a line that is empty text.
util::Json version_json(const crdt::Version& v) {
  util::Json out = util::Json::object();
  out["line"] = v.line ? util::Json(*v.line) : util::Json(nullptr);
  out["device"] = v.rev.device;
  out["at"] = v.rev.at;
  return out;
}

// Joins two sources: the listing says which files are on disk, the manifest gives each its history
// id. Only boards found in both are read. A manifest that is missing or cannot be loaded gives an
// empty array, and one unreadable board is logged and passed over so that the others are still
// listed.
util::Json item_conflicts_of_space(const fs::path& space) {
  util::Json out = util::Json::array();
  auto manifest = workspace::SpaceManifest::load(space);
  if (!manifest || !*manifest) return out;
  const watcher::SpaceListing listing = watcher::list_space_files(space);
  for (const auto& [relative, meta] : listing.files) {  // a std::map: byte order
    auto entry = (*manifest)->files.find(relative);
    if (entry == (*manifest)->files.end() || entry->second.crdt_id.empty()) continue;
    if (!crdt::is_board_file(relative)) continue;
    // The result has two levels: an error means the history could not be loaded, while a success
    // holding nothing means there is none. The first is logged below, the second is skipped
    // silently.
    auto stored = sync::load_crdt_sidecar(space, entry->second.crdt_id);
    std::string failure;
    if (!stored) {
      failure = stored.error();
    } else if (!*stored) {
      continue;
    }
    // Stays empty after a failed load or a failed decode, so both end in the one warning below.
    std::optional<crdt::Document> doc;
    if (failure.empty()) {
      auto decoded = crdt::from_state(**stored);
      if (decoded) {
        doc.emplace(std::move(*decoded));
      } else {
        failure = decoded.error();
      }
    }
    if (!doc) {
      log::warn("SYNC", "item_conflicts_unreadable",
                "a board's history could not be read for its items in question: " + failure, {{"path", relative}});
      continue;
    }
    for (const crdt::ItemConflict& c : crdt::read_item_conflicts(*doc)) {
      util::Json item = util::Json::object();
      item["relPath"] = relative;
      item["key"] = c.key;
      item["kept"] = version_json(c.kept);
      item["lost"] = version_json(c.lost);
      out.push_back(std::move(item));
    }
  }
  return out;
}

asio::awaitable<CommandResult> list_item_conflicts(App&, Args args) {
  auto job = [space = args.str(0)] { return item_conflicts_of_space(space); };
  co_return co_await sync::on_blocking_pool(std::move(job), util::Json::array());
}

// Has no default case, so a compiler that checks switches can point out a choice added later. A
// value outside the enumeration falls through to keeping the board as it is.
crdt::ItemChoice to_crdt(ItemChoice choice) {
  switch (choice) {
    case ItemChoice::KeepBoard: return crdt::ItemChoice::KeepBoard;
    case ItemChoice::KeepReplaced: return crdt::ItemChoice::KeepReplaced;
    case ItemChoice::KeepBoth: return crdt::ItemChoice::KeepBoth;
  }
  return crdt::ItemChoice::KeepBoard;
}

// The stored-history road (blocking).
std::expected<void, std::string> resolve_on_stored_history(const std::string& space, const std::string& relative,
                                                           const std::string& key, crdt::ItemChoice choice) {
  // The relative path comes from the caller, so the guard resolves it before anything is read.
  // From here on the root found from the file itself, `id.root`, is used for loading and saving,
  // not `space`.
  auto absolute = workspace::resolve_in_space(space, relative);
  if (!absolute) return std::unexpected(std::string(workspace::reason(absolute.error())));
  const crdt::FileIdAnswer id = crdt::file_id_for_path(*absolute);
  if (!id.root || id.crdt_id.empty()) return std::unexpected(relative + " is not in a space");
  auto stored = sync::load_crdt_sidecar(*id.root, id.crdt_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(relative + " has no history to answer in");
  auto doc = crdt::from_state(**stored);
  if (!doc) return std::unexpected(doc.error());
  // Works on the decoded document in memory; the result is saved by persist_document below. A
  // choice that cannot be applied therefore returns before the save. The new revision is stamped
  // with the current time.
  auto resolved = crdt::resolve_board_item(*doc, key, choice, crdt::Rev::now());
  if (!resolved) return std::unexpected(resolved.error());
  auto persisted = crdt::persist_document(*doc, *absolute, *id.root, id.crdt_id);
  if (!persisted) return std::unexpected(persisted.error());
  return {};
}

// Takes one of two roads. If the running session covers this space and has an actor for the board,
// the answer goes to that actor, which owns the live document; changing the stored history behind
// it would leave the two apart. Otherwise the stored history is changed on the blocking pool. The
// references into `args` stay valid across the awaits because `args` is a by-value parameter, kept
// in the coroutine's frame.
asio::awaitable<CommandResult> resolve_item_conflict(App& app, Args args) {
  const std::string& space = args.str(0);
  const std::string& relative = args.str(1);
  const std::string& key = args.str(2);
  const crdt::ItemChoice choice = to_crdt(args.item_choice(3));
  std::optional<sync::CrdtActorSender> actor;
  if (auto manager = co_await running_manager(app)) {
    // Tests whether the session's folder and `space` are the same folder by asking where a made-up
    // child "x" lies relative to the session. Exactly "x" means the same folder; a space deeper
    // inside would have its own folder names in front. This matters because the actors are looked
    // up by relative path alone, and two spaces can hold the same one.
    auto inside = workspace::own_write_relative_path(manager->space_path, space + "/x");
    if (!manager->space_path.empty() && inside == "x") {
      auto table = co_await manager->crdt_actors->lock();
      // Copies the sender out, so the table's lock is released at the end of this block and is not
      // held while waiting for the reply.
      if (auto it = table->actors.find(relative); it != table->actors.end()) actor = it->second.sender();
    }
  }
  if (actor) {
    auto [tx, rx] = runtime::oneshot::channel<std::expected<void, std::string>>();
    auto sent =
        sync::send_to_crdt_actor(*actor, sync::CrdtActorRequest::ResolveItemConflict{key, choice, std::move(tx)});
    if (!sent) co_return std::unexpected(std::string("CRDT actor shut down"));
    auto reply = co_await rx.recv();
    // No reply means the sending half was dropped before an answer, so it is not known here
    // whether the choice was applied.
    if (!reply) co_return std::unexpected(std::string("Reply channel closed"));
    // The actor road ends here; the event below is emitted only after a change to the stored
    // history.
    co_return from_void(*reply);
  }
  // Copies the strings, since the job runs on another thread.
  auto job = [space, relative, key, choice] { return resolve_on_stored_history(space, relative, key, choice); };
  std::expected<void, std::string> failed = std::unexpected(std::string("the item could not be answered"));
  auto resolved = co_await sync::on_blocking_pool(std::move(job), std::move(failed));
  if (!resolved) co_return std::unexpected(resolved.error());
  util::Json payload = util::Json::object();
  payload["space_id"] = nullptr;
  payload["relative_path"] = relative;
  app.emit("sync-item-conflicts-changed", payload);
  co_return done();
}

}  // namespace

void register_board_bodies() {
  register_body("list_item_conflicts", AsyncBody(list_item_conflicts));
  register_body("resolve_item_conflict", AsyncBody(resolve_item_conflict));
}

}  // namespace vorn::desktop::commands
