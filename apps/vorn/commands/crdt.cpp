// The history an editor tab starts from, and the tab's updates stored without a session.

#include <filesystem>

#include "commands/watch.hpp"
#include "common.hpp"
#include "crdt/board.hpp"
#include "crdt/bridge.hpp"
#include "crdt/document.hpp"
#include "crdt/file_lookup.hpp"
#include "paths.hpp"
#include "sync/sync.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/operations.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::desktop::commands {

namespace fs = std::filesystem;

// The file `relative` names inside the space folder: refused when the path guard refuses it, or
// when a link on the way leads out of the folder.
std::expected<fs::path, std::string> guarded_space_file(const std::string& space, const std::string& relative,
                                                        std::string_view verb) {
  // The guard runs on the relative path before it is joined, so a refused path never gets as far
  // as the disk lookups below.
  if (auto refused = workspace::refuse_path_error(relative, verb)) return std::unexpected(*refused);
  auto joined = workspace::resolve_in_space(space, relative);
  if (!joined) return std::unexpected(*workspace::refuse_path_error(relative, verb));
  std::error_code root_ec, file_ec;
  // weakly_canonical resolves links in the part of the path that exists and accepts a missing
  // tail, so a file not yet created can be checked too.
  const fs::path root = fs::weakly_canonical(space, root_ec);
  const fs::path real = fs::weakly_canonical(*joined, file_ec);
  if (!root_ec && !file_ec) {
    // Compares whole components, not text: for the root /s/a the file /s/ab/x stops the match at
    // "a" against "ab", though "/s/a" is a text prefix of it.
    auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    // A root written with a trailing slash can end in an empty component, which has no partner in
    // the file's path; stopping there still counts as a full match.
    bool below = r == root.end() || (std::next(r) == root.end() && r->empty());
    if (!below) {
      return std::unexpected("refusing to " + std::string(verb) + " " + relative + ": a link leads out of the space");
    }
  }
  // Returns the joined path, not the resolved one, so links inside the space keep their own names
  // in what callers look up and log.
  return fs::path(paths::lossy_utf8(joined->string()));
}

namespace {

// The three keys are present in every reply. folded_from holds the text the history had before the
// file's newer text was folded in, and is null when no fold took place.
util::Json state_reply(const crdt::Bytes& state, std::optional<std::string> folded_from, bool from_actor) {
  util::Json out = util::Json::object();
  out["state"] = bytes_json(state);
  out["folded_from"] = folded_from ? util::Json(*folded_from) : util::Json(nullptr);
  out["from_actor"] = from_actor;
  return out;
}

// The stored-history road of `sync_get_crdt_state` (blocking).
CommandResult stored_crdt_state(const std::string& space, const std::string& relative) {
  auto absolute = guarded_space_file(space, relative, "read");
  if (!absolute) return std::unexpected(absolute.error());
  const crdt::FileIdAnswer id = crdt::file_id_for_path(*absolute);
  // A file without a root or an id has no history to look up; that is a null answer, not an error.
  if (!id.root || id.crdt_id.empty()) return util::Json(nullptr);
  auto stored = crdt::read_sidecar_state(*id.root, id.crdt_id);
  if (!stored) return std::unexpected(stored.error());
  // Three outcomes are kept apart: a read error was returned above, an absent history gives null,
  // and a document goes on to be compared with the file.
  if (!*stored) return util::Json(nullptr);
  crdt::Document& doc = **stored;
  const std::string path_text = absolute->string();
  auto disk = crdt::read_text_lf(*absolute);
  if (!disk) {
    log::warn("CRDT", "crdt_fold_skipped",
              "could not read the file to fold it into its history; serving the history as stored: " +
                  disk.error().message,
              {{"path", path_text}, {"crdt_id", id.crdt_id}});
    return state_reply(crdt::encode_document_state(doc), std::nullopt, false);
  }
  const bool board = crdt::is_board_file(*absolute);
  std::string stored_text = crdt::document_text(doc);
  // Equal texts normally need no fold. A board file whose history is not yet a board document is
  // the exception and goes through the fold even when the texts agree.
  if (stored_text == *disk && !(board && !crdt::is_board_document(doc))) {
    return state_reply(crdt::encode_document_state(doc), std::nullopt, false);
  }
  // Reconciling changes doc in place, so the unfolded history is encoded first; the failure branch
  // below has to serve it.
  crdt::Bytes before = crdt::encode_document_state(doc);
  crdt::reconcile_document_with_disk(doc, *disk, id.crdt_id, board);
  // The fold is served only once it is stored. Otherwise the tab would start from changes that the
  // history on disk does not hold.
  if (auto saved = crdt::save_document_state(doc, *id.root, id.crdt_id); !saved) {
    log::warn("CRDT", "crdt_fold_persist_failed",
              "could not persist the fold; serving the history as stored: " + saved.error(),
              {{"path", path_text}, {"crdt_id", id.crdt_id}});
    return state_reply(before, std::nullopt, false);
  }
  log::info("CRDT", "crdt_fold_persisted",
            "the file changed while no actor was running; folded it into the history before serving",
            {{"path", path_text},
             {"crdt_id", id.crdt_id},
             {"stored_len", std::to_string(stored_text.size())},
             {"disk_len", std::to_string(disk->size())},
             {"sv", sync::describe_state_vector(doc)}});
  // stored_text is moved out here, so the log call above, which reads its size, has to stay before
  // this line.
  return state_reply(crdt::encode_document_state(doc), std::move(stored_text), false);
}

asio::awaitable<CommandResult> sync_get_crdt_state(App& app, Args args) {
  const std::string& space = args.str(0);
  const std::string& relative = args.str(1);
  // The session and the file's actor are looked up under their locks; the history is asked for
  // with both released.
  std::optional<sync::CrdtActorSender> actor;
  {
    std::shared_ptr<sync::SpaceSyncManager> manager;
    {
      auto state = sync_state(app);
      auto slot = co_await state->manager.lock();
      // The copied pointer keeps the manager alive once the slot's lock is released, so the actor
      // table is locked without holding both.
      manager = *slot;
    }
    if (manager) {
      auto table = co_await manager->crdt_actors->lock();
      if (auto it = table->actors.find(relative); it != table->actors.end()) actor = it->second.sender();
    }
  }
  if (actor) {
    // The actor answers through tx. Two failures are told apart: the request could not be sent, or
    // the actor dropped its end of the channel without replying.
    auto [tx, rx] = runtime::oneshot::channel<crdt::Bytes>();
    auto sent = sync::send_to_crdt_actor(*actor, sync::CrdtActorRequest::EncodeHistory{std::move(tx)}, args.opt(2));
    if (!sent) co_return std::unexpected(std::string("CRDT actor thread has shut down"));
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string("Actor reply channel closed"));
    // A running actor's history is passed on as it stands: no fold is made here, so folded_from is
    // null.
    co_return state_reply(*reply, std::nullopt, true);
  }
  // The strings are copied into the job, which runs on another thread and must not refer to the
  // coroutine's arguments.
  auto job = [space, relative] { return stored_crdt_state(space, relative); };
  CommandResult failed = std::unexpected(std::string("the stored history could not be read"));
  co_return co_await sync::on_blocking_pool(std::move(job), std::move(failed));
}

// `save_offline_crdt_state` (blocking).
CommandResult save_offline(const std::shared_ptr<workspace::AntiLoop>& anti_loop, const std::string& space,
                           const std::string& relative, const crdt::Bytes& update) {
  auto absolute = guarded_space_file(space, relative, "write");
  if (!absolute) return std::unexpected(absolute.error());
  const crdt::FileIdAnswer id = crdt::file_id_for_path(*absolute);
  if (!id.root || id.crdt_id.empty()) return util::Json(nullptr);
  const std::string path_text = absolute->string();
  auto opened = sync::open_document_for_file(path_text, id.root, id.crdt_id);
  if (!opened) return std::unexpected(opened.error());
  // The second value tells that no stored history was found, hence the negation.
  const bool had_state = !opened->second;
  std::optional<crdt::Document> fresh;
  // Without stored history, an update to a non-board file is merged into a new document instead of
  // the opened one; a board document is used as opened. From here on, doc refers to whichever was
  // chosen.
  if (!had_state && !crdt::is_board_document(opened->first)) fresh.emplace(crdt::new_document_with_client_id());
  crdt::Document& doc = fresh ? *fresh : opened->first;
  auto merged = crdt::merge_board_update(doc, update, false, crdt::Rev::now());
  if (!merged) return std::unexpected(merged.error());
  // Checked after the merge, when a gap shows, and before any save, so an update that lacks its
  // base leaves the file and its history untouched.
  if (crdt::has_missing_updates(doc)) {
    log::warn("CRDT", "offline_save_missing_history",
              "an update arrived without the history it builds on; writing nothing", {{"path", path_text}});
    return util::Json(nullptr);
  }
  // Announced before the save, because the watcher can see the write before save_in_place returns.
  if (anti_loop) workspace::anti_loop_expect_write(*anti_loop, path_text);
  auto saved = crdt::save_in_place(doc, *absolute, *id.root, id.crdt_id);
  if (!saved) return std::unexpected(saved.error());
  // A save that ended without writing gives the watcher nothing to match, so the announcement is
  // taken back.
  if (saved->kind != crdt::SaveInPlace::Kind::Written && anti_loop)
    workspace::anti_loop_withdraw(*anti_loop, path_text);
  if (saved->kind == crdt::SaveInPlace::Kind::Written) written_bytes().record(path_text, saved->fast_hash);
  return util::Json(nullptr);
}

asio::awaitable<CommandResult> save_offline_crdt_state(App& app, Args args) {
  std::shared_ptr<workspace::AntiLoop> anti_loop;
  // Without a core in the app's states the pointer stays null, and save_offline leaves out the
  // announcing and withdrawing steps.
  if (auto core = app.states().get<core::VornCore>()) anti_loop = core->anti_loop;
  auto job = [anti_loop, space = args.str(0), relative = args.str(1), update = args.bytes(2)] {
    return save_offline(anti_loop, space, relative, update);
  };
  CommandResult failed = std::unexpected(std::string("the update could not be stored"));
  co_return co_await sync::on_blocking_pool(std::move(job), std::move(failed));
}

}  // namespace

// Arguments go by position: both commands take the space and the relative path first. The third is
// an optional value passed on to the actor for the first command, and the update's bytes for the
// second.
void register_crdt_state_bodies() {
  register_body("sync_get_crdt_state", AsyncBody(sync_get_crdt_state));
  register_body("save_offline_crdt_state", AsyncBody(save_offline_crdt_state));
}

}  // namespace vorn::desktop::commands
