#pragma once

// The CRDT actor: one per loaded file, owning the file's document and carrying out requests one at
// a time in the order they were sent. Callers on the task runtime send a request with a one-shot
// reply and await the answer. Actors hold no thread of their own: an actor with requests waiting
// runs on a small shared pool of OS threads, one thread at a time, so a space of any number of
// files costs a handful of threads. Every request that changes the document saves it before it
// answers; a failed save is logged and never fails the request.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "crdt/adopt.hpp"
#include "crdt/board.hpp"
#include "crdt/bridge.hpp"
#include "crdt/document.hpp"
#include "events/sink.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace vorn::sync {

using crdt::AdoptOutcome;
using crdt::Bytes;

template <class T>
using Reply = runtime::oneshot::Sender<T>;

struct ApplyOutcome {
  std::string text;  // the document's text after the update
  Bytes follow_up;   // the merge's own update, unless it was published as an own write
  bool changed = false;
  // How the changed text went to the file (set when `changed`): the actor writes it over the
  // file as it last read it, taking in an edit that landed meanwhile, so the caller writes nothing
  // again. Superseded: edits kept landing; the file was left to them.
  std::optional<std::expected<crdt::WriteOutcome, std::string>> file_write;
};

// What `perf` shows: every peer update merged into the document (a live one or a history taken
// in a handshake) and every update encoded from it (a local change's, or one a session asked for).
struct CrdtActorStats {
  std::uint64_t apply_count = 0;
  std::uint64_t apply_ms_total = 0;
  std::uint64_t encode_count = 0;
  std::uint64_t encode_ms_total = 0;
  bool operator==(const CrdtActorStats&) const = default;
};

using AdoptAnswer = std::pair<std::string, AdoptOutcome>;

struct CrdtActorRequest {
  struct LoadFile {
    std::string path;
    std::optional<std::string> crdt_id;
    bool from_peer = false;
    Reply<std::expected<Bytes, std::string>> reply;
    // The caller has recorded `crdt_id` in the manifest already: the manifest is not consulted.
    bool id_recorded = false;
    // The state file is written without a flush: the caller flushes a whole batch at once.
    bool defer_flush = false;
  };
  struct LocalChange {
    std::string content;
    Reply<std::expected<Bytes, std::string>> reply;
    // Read from the file (the watcher, an outside edit), not given by an editor.
    bool from_disk = false;
    // The actor reads `content` from its file itself when it comes to the request (implies
    // `from_disk`): in line with its own writes of peers' changes, never older than them.
    bool read_disk = false;
  };
  struct ApplyRemote {
    Bytes update;
    bool publish_follow_up = false;
    Reply<std::expected<ApplyOutcome, std::string>> reply;
  };
  struct GetStateVector {
    Reply<Bytes> reply;
  };
  struct EncodeUpdate {
    Bytes state_vector;
    Reply<std::expected<Bytes, std::string>> reply;
  };
  struct EncodeHistory {
    Reply<Bytes> reply;
  };
  struct GetText {
    Reply<std::string> reply;
  };
  // The content hash of the document's text (what hashing `GetText`'s answer gives); nullopt
  // without a document. A document let go while idle whose state file was removed since (its
  // file's deletion was recorded) answers with the hash of the text it let go, without reading.
  struct GetTextHash {
    Reply<std::optional<util::Digest32>> reply;
  };
  struct ListItemConflicts {
    Reply<std::vector<crdt::ItemConflict>> reply;
  };
  struct ResolveItemConflict {
    std::string key;
    crdt::ItemChoice choice = crdt::ItemChoice::KeepBoard;
    Reply<std::expected<void, std::string>> reply;
  };
  struct PersistTo {
    std::string path;
    Reply<std::expected<void, std::string>> reply;
  };
  struct AdoptEntry {
    Bytes history;
    Reply<std::expected<AdoptAnswer, std::string>> reply;
    bool defer_flush = false;  // as for `LoadFile`
  };
  struct GetStats {
    Reply<CrdtActorStats> reply;
  };
  struct PathMoved {
    std::string new_path;
  };
  struct GetCrdtId {
    Reply<std::string> reply;
  };
  struct Shutdown {};
  // The file's id was agreed anew with a peer (its state already moved to the new id).
  struct SetCrdtId {
    std::string crdt_id;
  };
  // A file just written from a peer's bytes, with the id the caller recorded and the peer's whole
  // history: as `LoadFile` (from a peer) followed by `AdoptEntry`, each saving without a flush.
  // With no state file yet and the history's text equal to the file's, the document is the
  // peer's history at once. The answer of the adopt.
  struct LoadWithHistory {
    std::string path;
    std::string crdt_id;
    Bytes history;
    Reply<std::expected<AdoptAnswer, std::string>> reply;
  };

  // Lets the document go when its state file holds it (the next request that needs it reads it
  // back); no answer. Sent by the actors' idle sweep, and by a start that loaded a file nobody
  // asked for yet.
  struct Release {};

  // The variant's index is the request's number.
  using Variant = std::variant<LoadFile, LocalChange, ApplyRemote, GetStateVector, EncodeUpdate, EncodeHistory, GetText,
                               ListItemConflicts, ResolveItemConflict, PersistTo, AdoptEntry, GetStats, PathMoved,
                               GetCrdtId, Shutdown, SetCrdtId, LoadWithHistory, Release, GetTextHash>;
  Variant value;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, CrdtActorRequest>) CrdtActorRequest(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
};

struct CrdtActorMessage {
  std::optional<std::string> trace_id;
  CrdtActorRequest request;
};

struct CrdtActorCell;
class CrdtActorHandle;

// Sends requests to one actor. Copyable and thread-safe; a default-made sender reaches no actor.
class CrdtActorSender {
 public:
  CrdtActorSender() = default;
  // Queues the request; false when the actor has ended (the request is dropped).
  bool send(CrdtActorMessage message) const;
  // Whether the actor has ended (it carried out a `Shutdown`).
  bool is_closed() const;
  // Whether both reach the same actor.
  bool operator==(const CrdtActorSender& other) const { return cell_ == other.cell_; }

 private:
  friend class CrdtActorHandle;
  friend struct CrdtActorCellAccess;
  friend std::expected<CrdtActorHandle, std::string> spawn_crdt_actor();
  friend std::expected<CrdtActorHandle, std::string> spawn_deferred_crdt_actor(std::string, std::string);
  explicit CrdtActorSender(std::shared_ptr<CrdtActorCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<CrdtActorCell> cell_;
};

// The stack of a thread of the actors' pool: far below the 2 MiB default, and still ample for the
// deepest board line the document code handles (nesting beyond `crdt::kMaxJsonDepth` is never
// recursed into).
inline constexpr std::size_t kCrdtActorStackSize = 512 * 1024;

// Owns the actor. Dropping it sends `Shutdown` and waits until the actor has carried out every
// request before it and ended (at once when the actor has already ended).
class CrdtActorHandle {
 public:
  CrdtActorHandle(CrdtActorHandle&&) noexcept;
  CrdtActorHandle& operator=(CrdtActorHandle&&) noexcept;
  CrdtActorHandle(const CrdtActorHandle&) = delete;
  CrdtActorHandle& operator=(const CrdtActorHandle&) = delete;
  ~CrdtActorHandle();

  const CrdtActorSender& sender() const { return sender_; }

 private:
  friend std::expected<CrdtActorHandle, std::string> spawn_crdt_actor();
  friend std::expected<CrdtActorHandle, std::string> spawn_deferred_crdt_actor(std::string, std::string);
  explicit CrdtActorHandle(CrdtActorSender sender);
  void shutdown();

  CrdtActorSender sender_;
  bool owned_ = false;
};

// Ends the actor: `Shutdown` (a send failure means it ended already), then the wait for its end.
void shutdown_crdt_actor(CrdtActorHandle handle);

// Starts an actor with no document. The pool's threads start with the first actor; when none can
// be created that is an error ("could not start a CRDT actor thread: {error}"), never the end of
// the process.
std::expected<CrdtActorHandle, std::string> spawn_crdt_actor();

// An actor for the file at `path` (its id `crdt_id` recorded in the manifest) that reads the
// document only when a request first needs it, as `LoadFile` {path, the id, not from a peer}
// would; a load that fails then is logged (file_load_failed) and leaves the actor without one.
std::expected<CrdtActorHandle, std::string> spawn_deferred_crdt_actor(std::string path, std::string crdt_id);

// How long an actor keeps its document after its last request before it lets it go (once the
// document's state file holds it; the next request reads it back). Zero: after every request.
// Process-wide; the default is VORN_DOCUMENT_IDLE_MS when that is set, else 30 seconds.
void set_crdt_document_idle_time(std::chrono::milliseconds idle);
// The actors of this process that hold their document in memory now.
std::size_t crdt_documents_in_memory();
std::chrono::milliseconds crdt_document_idle_time();

// "CRDT actor thread has shut down" when the actor has ended (the request is dropped).
std::expected<void, std::string> send_to_crdt_actor(const CrdtActorSender& sender, CrdtActorRequest request,
                                                    std::optional<std::string> trace_id = std::nullopt);

asio::awaitable<std::expected<Bytes, std::string>> load_file_for_peer(CrdtActorSender sender, std::string path,
                                                                      std::optional<std::string> crdt_id,
                                                                      std::optional<std::string> trace_id);

// As `load_file_for_peer`, for a file whose id the caller has recorded in the manifest itself.
asio::awaitable<std::expected<Bytes, std::string>> load_file_with_recorded_id(CrdtActorSender sender, std::string path,
                                                                              std::string crdt_id,
                                                                              std::optional<std::string> trace_id);

asio::awaitable<std::expected<AdoptAnswer, std::string>> adopt_peer_history(CrdtActorSender sender, Bytes history,
                                                                            std::optional<std::string> trace_id);

// A new file of a batch: loaded with the id the caller recorded, then given the peer's whole
// history when there is one; the state file is written without a flush (the caller flushes the
// batch). The answer of the adopt, or nullopt without a history.
asio::awaitable<std::expected<std::optional<AdoptAnswer>, std::string>> load_batch_file(CrdtActorSender sender,
                                                                                        std::string path,
                                                                                        std::string crdt_id,
                                                                                        std::optional<Bytes> history);

// The part of the sync manager's state the actors need: relative path -> actor. The manager keeps
// it behind its asynchronous state lock; replacing or removing an entry shuts that actor down.
struct ManagerState {
  std::map<std::string, CrdtActorHandle> actors;
  // The latest moves of actors (old relative path -> new one, oldest first in `move_order`), so
  // that a change recorded under a file's old name just before a rename still finds its actor.
  std::map<std::string, std::string> moved;
  std::deque<std::string> move_order;
};
using SharedManagerState = runtime::Mutex<ManagerState>;

// Takes the actor of `relative_path` out of the table, only when it is still the one `sender`
// reaches: a load that failed must not remove an actor another handler put there since.
std::optional<CrdtActorHandle> take_actor_if(ManagerState& locked, const std::string& relative_path,
                                             const CrdtActorSender& sender);

// The actor of a file, started and loaded when there is none yet.
asio::awaitable<std::expected<CrdtActorSender, std::string>> ensure_crdt_actor(SharedManagerState& state,
                                                                               std::string relative_path,
                                                                               std::string absolute_path,
                                                                               std::optional<std::string> trace_id);

using events::EventSink;

struct SyncCrdtUpdate {
  std::string space_id;
  std::string relative_path;
  Bytes update;
  std::optional<std::string> replaced_with;
};
void emit_sync_crdt_update(const EventSink& app, const SyncCrdtUpdate& payload);

// Publishes an own write unless there is no path, or nothing changed at all.
void notify_own_write(const std::optional<std::string>& path, const Bytes& update, bool item_conflicts_changed);

// Opens the document of a file for an actor; the flag tells whether it was seeded from the text.
std::expected<std::pair<crdt::Document, bool>, std::string> open_document_for_file(
    const std::string& path, const std::optional<std::filesystem::path>& root, const std::string& crdt_id);
// Saves the document of `path`: its `text` (the document's text, built by the caller) and the
// state file, or the state file only when `text` is nullopt; failures are logged as
// crdt_shadow_save_failed.
// `durable` false: the state file is written without a flush (the caller flushes a batch).
void persist_actor_document(crdt::Document& doc, const std::optional<std::string>& path,
                            std::optional<std::string_view> text, bool durable = true);

// "Failed to decode state vector: {error}" for a malformed vector.
std::expected<Bytes, std::string> encode_update_since(const crdt::Document& doc, const Bytes& state_vector);
Bytes encode_full_history(const crdt::Document& doc);

std::string describe_state_vector(const crdt::Document& doc);
std::string describe_encoded_state_vector(const Bytes& encoded);

}  // namespace vorn::sync
