/*
 * Receives a peer's messages for one live session and applies them in order. A reader task pulls
 * frames off the stream ahead of time; `stream_deltas` gathers those already there into a batch,
 * and `handle_frames` decodes them and passes each to its handler through `handle_stream_message`.
 * Runs of file creations get their shared work done up front, but are still handled one by one.
 * The reader and the main loop share a count of buffered bytes that holds the reader back. The
 * rest is path checks, relaying to other sessions, front-end events, presence updates and
 * background pulls of opaque files.
 */
#include "sync/session/stream_receive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "paths.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/handshake.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/pull.hpp"
#include "sync/session/stream_writer.hpp"
#include "sync/wire/awareness.hpp"
#include "sync/wire/protocol.hpp"
#include "trash.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "watcher/engine.hpp"
#include "workspace/ignore.hpp"
#include "workspace/manifest.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

// ---- shared steps --------------------------------------------------------------------------

std::string stream_table_key(std::string relative_path) {
  // "notes\day.md" and "notes/day.md" both give the key "notes/day.md", so two spellings of one
  // path meet in the same table entry.
  std::replace(relative_path.begin(), relative_path.end(), '\\', '/');
  return relative_path;
}

// Trailing slashes are dropped first, so "notes/day/" gives "day" and not an empty name. A path of
// slashes alone leaves nothing, and is then returned unchanged.
std::string last_path_component(const std::string& relative_path) {
  std::string_view p = relative_path;
  while (p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.find_last_of('/');
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  return name.empty() ? relative_path : name;
}

// The character after the prefix must be a slash: with the folder "notes", "notes/a.md" matches
// while "notes2/a.md" does not. The size test comes first so that the index is within the key.
bool is_same_or_under(const std::string& key, const std::string& folder) {
  return key == folder || (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/');
}

bool is_rename_applied(const std::string& old_relative, const std::string& new_relative, const fs::path& old_absolute,
                       const fs::path& new_absolute) {
  if (old_relative == new_relative) return true;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link still counts as an existing
  // entry.
  const bool old_exists = fs::symlink_status(old_absolute, ec).type() != fs::file_type::not_found && !ec;
  std::error_code ec2;
  const bool new_exists = fs::symlink_status(new_absolute, ec2).type() != fs::file_type::not_found && !ec2;
  return !old_exists && new_exists;
}

std::optional<fs::path> admissible_peer_path(const fs::path& root, const std::string& relative_path) {
  const auto rules = workspace::load_ignore_rules(root);
  // A trailing slash in the path tells the ignore check that it is a folder, which matters for
  // rules that apply to folders only.
  if (workspace::is_ignored(rules, relative_path, relative_path.ends_with('/'))) return std::nullopt;
  auto resolved = workspace::resolve_in_space(root, relative_path);
  if (!resolved || !peer_path_stays_beneath(root, *resolved)) return std::nullopt;
  return *resolved;
}

std::optional<fs::path> admit_peer_path(const LiveSession& s, const std::string& relative_path) {
  const auto rules = workspace::load_ignore_rules(s.root);
  if (workspace::is_ignored(rules, relative_path, relative_path.ends_with('/'))) {
    log::debug("SYNC", "peer_change_ignored", "declining a peer change to a path this device ignores",
               {{"peer", s.peer_id}, {"path", paths::lossy_utf8(relative_path)}});
    return std::nullopt;
  }
  auto resolved = workspace::resolve_in_space(s.root, relative_path);
  if (!resolved) {
    report_rejected_peer_path(s.peer_id, relative_path, resolved.error());
    return std::nullopt;
  }
  if (!peer_path_stays_beneath(s.root, *resolved)) {
    log::error("SYNC", "peer_path_rejected", "refused a peer-supplied path",
               {{"peer", s.peer_id},
                {"path", paths::lossy_utf8(relative_path)},
                {"reason", std::string(trash::kOutsideThroughLink)}});
    return std::nullopt;
  }
  return *resolved;
}

void relay_change(const LiveSession& s, const std::string& relative_path) {
  // Without a current frame there is nothing to pass on. `handle_one` sets the frame just for the
  // duration of one message, so a relay has to happen inside that message's handler.
  if (!s.frame) return;
  const std::string key = "__relay__" + message_marker(*s.frame) + relative_path;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(s.frame->begin(), s.frame->end());
  // The frame is copied because the delta can outlive the batch that owns the received bytes. The
  // received bytes are relayed as they came, without encoding the message again, and the delta
  // carries the id of the peer it came from.
  SyncDelta delta{key, std::move(bytes), s.trace_id, s.peer_id, 0, 0};
  (void)record_and_send_delta(s.manager->delta_tx, *s.manager->delta_log, std::move(delta));
}

asio::awaitable<void> await_unreported_local_change(const LiveSession& s, const std::string& relative_path) {
  // Runs on the blocking pool, so it takes copies of the root and the path and not the session. It
  // answers true for one case only: the path is admissible, the disk has nothing there, and a
  // manifest that loads still lists it. A path that is refused, or a manifest that is missing or
  // unreadable, means no waiting.
  auto unreported = [root = s.root, relative_path] {
    auto absolute = admissible_peer_path(root, relative_path);
    if (!absolute) return false;
    std::error_code ec;  // set for a missing file too
    if (fs::symlink_status(*absolute, ec).type() != fs::file_type::not_found) return false;
    auto loaded = workspace::SpaceManifest::load(root);
    return loaded && *loaded && (*loaded)->files.contains(relative_path);
  };
  // A pass runs a settle window after the last change; on a busy machine it can take a while.
  const auto limit = std::chrono::steady_clock::now() + 10 * watcher::kSettleWindow;
  // Keeps the waiting message to one line per call, although the loop polls every 50 ms.
  bool waited = false;
  for (;;) {
    const bool pending = co_await on_blocking_pool(unreported, false);
    if (!pending) co_return;
    // The limit is tested after the check, so at least one check is made and a report that arrives
    // late is still noticed. Reaching the limit is not an error: the caller goes on with the file
    // as it finds it.
    if (std::chrono::steady_clock::now() >= limit) {
      log::debug("SYNC", "local_change_unreported",
                 "a file the manifest lists is gone from the disk and the watcher has not reported it; going on",
                 {{"peer", s.peer_id}, {"path", relative_path}});
      co_return;
    }
    if (!waited) {
      log::debug("SYNC", "awaiting_local_report",
                 "a peer changed a file this device removed a moment ago; waiting for the watcher's report first",
                 {{"peer", s.peer_id}, {"path", relative_path}});
      waited = true;
    }
    co_await runtime::sleep(std::chrono::milliseconds(50));
  }
}

// ---- events ----------------------------------------------------------------------------------

namespace {

// An event is sent whole or not at all: one value that is not valid UTF-8 drops it, so the
// front-end does not see an event with a member missing.
void emit_members(const EventSink& events, const char* name,
                  std::initializer_list<std::pair<const char*, std::string_view>> members) {
  if (!events) return;
  util::Json j = util::Json::object();
  for (const auto& [key, value] : members) {
    if (!paths::is_valid_utf8(value)) return;  // cannot become JSON: not emitted
    j[key] = std::string(value);
  }
  events(name, j);
}

}  // namespace

void emit_sync_folder_created(const EventSink& events, std::string_view space_id, std::string_view relative_path,
                              std::string_view folder_name) {
  emit_members(events, "sync-folder-created",
               {{"space_id", space_id}, {"relative_path", relative_path}, {"foldername", folder_name}});
}

void emit_sync_folder_deleted(const EventSink& events, std::string_view space_id, std::string_view relative_path) {
  emit_members(events, "sync-folder-deleted", {{"space_id", space_id}, {"relative_path", relative_path}});
}

void emit_sync_folder_renamed(const EventSink& events, std::string_view space_id, std::string_view old_relative_path,
                              std::string_view new_relative_path) {
  emit_members(
      events, "sync-folder-renamed",
      {{"space_id", space_id}, {"old_relative_path", old_relative_path}, {"new_relative_path", new_relative_path}});
}

// ---- the small handlers and the dispatch -------------------------------------------------------

namespace {

// The checks on the raw message come before decoding, so an oversized update costs no decoding.
// What remains is filtered by owner, and the front-end gets either the peer's own bytes or a new
// encoding of the admitted entries.
void apply_awareness(const LiveSession& s, const SyncMessage::Awareness& m) {
  const AwarenessCheck check = check_awareness(m);
  if (check == AwarenessCheck::TooLarge) {
    log::warn("SYNC", "awareness_too_large",
              "dropped an awareness update of " + std::to_string(m.update.size()) + " bytes from " + s.peer_id +
                  " (at most " + std::to_string(kMaxAwarenessUpdate) + ")",
              {{"peer", s.peer_id}});
    return;
  }
  // Without an event sink nobody would read the result, so the update is dropped before any entry
  // is decoded or claimed for this peer.
  if (check != AwarenessCheck::Pass || !s.manager->event_sink) return;
  // Only the device whose presence an entry is may change or end it: entries about another
  // device's clients are left out.
  auto entries = decode_awareness_update(m.update);
  if (!entries) {
    log::debug("SYNC", "awareness_undecodable",
               "dropped an awareness update from " + s.peer_id + " that does not decode", {{"peer", s.peer_id}});
    return;
  }
  // Counted before the entries are moved into `admit`; the comparison below needs the original
  // number.
  const std::size_t sent = entries->size();
  auto admitted = s.manager->awareness_owners->admit(s.peer_id, s.session_serial, std::move(*entries));
  if (admitted.size() != sent) {
    log::debug("SYNC", "awareness_entries_refused",
               "left out " + std::to_string(sent - admitted.size()) + " awareness entries from " + s.peer_id +
                   " about clients that are not its own",
               {{"peer", s.peer_id}});
    // Only an update that lost all its entries stops here. One that held none to begin with has
    // equal counts, 0 and 0, and is passed on as it came.
    if (admitted.empty()) return;
  }
  // With 3 entries sent and 3 admitted the original bytes are used; with 2 admitted, those 2 are
  // encoded anew.
  const WireBytes update = admitted.size() == sent ? m.update : encode_awareness_update(admitted);
  // The bytes travel as one base64 string (4 characters per 3 bytes) rather than a JSON number per
  // byte; the front-end is the event's only reader.
  util::Json j = util::Json::object();
  j["space_id"] = s.space_id;
  j["relative_path"] = m.relative_path;
  j["update_base64"] = util::base64_encode(util::ByteView(update.data(), update.size()));
  s.manager->event_sink("sync-crdt-awareness", j);
}

// Checks the announcement, then leaves the pull to a background task, so a large file does not
// hold up the messages behind it. Everything the task needs is copied out of the session and the
// message, since it may still be running when both are gone.
void start_opaque_pull(const LiveSession& s, SyncMessage::SyncOpaqueUpdate& m) {
  if (!admit_peer_path(s, m.relative_path)) return;
  tier2::PullSettings settings{s.manager->settings.peer_idle, s.manager->settings.tier2_retry_delays};
  // Refused before the list is copied or anything fetched.
  if (auto refused = tier2::refuse_chunk_list(m.manifest.size(), settings.max_file_bytes)) {
    log::warn("SYNC", "opaque_update_refused", "refused " + m.relative_path + " from " + s.peer_id + ": " + *refused,
              {{"peer", s.peer_id}, {"path", m.relative_path}});
    return;
  }
  // Passed on to the other sessions once it is here, so that a device beyond this one pulls it
  // from this device's store. A version that was here already goes no further.
  auto pass_on = [manager = s.manager, peer = s.peer_id, path = m.relative_path, manifest = m.manifest,
                  lineage = m.lineage](LandingOutcome outcome) {
    // Only a file that was created or replaced here is relayed. Other outcomes changed nothing the
    // remaining sessions would need to hear about from this device.
    if (outcome != LandingOutcome::Created && outcome != LandingOutcome::Replaced) return;
    if (!manager->delta_log) return;
    // Built anew from the copied path, manifest and lineage: by the time the pull lands, the
    // received frame may no longer exist. For the same reason there is no trace id.
    SyncMessage::SyncOpaqueUpdate update{path, manifest, lineage};
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(encode_message(update));
    const std::string key = "__relay__" + message_marker(*bytes) + path;
    SyncDelta delta{key, std::move(bytes), std::nullopt, peer, 0, 0};
    (void)record_and_send_delta(manager->delta_tx, *manager->delta_log, std::move(delta));
  };
  tier2::OpaquePull pull{s.manager->endpoint,
                         s.peer_key,
                         s.manager->blob_store,
                         s.manager->event_sink,
                         s.root,
                         s.space_id,
                         s.manager->anti_loop,
                         tier2::HashList(m.manifest.begin(), m.manifest.end()),
                         m.relative_path,
                         std::move(settings)};
  pull.on_landed = std::move(pass_on);
  if (m.lineage) pull.lineage = tier2::HashList(m.lineage->begin(), m.lineage->end());
  // Nobody awaits it; the manager's stop aborts it.
  auto task = runtime::spawn(tier2::pull_opaque_file(std::move(pull)));
  // Keeping the abort handle with the manager, and not with the session, lets a pull go on after
  // the stream that announced it has ended.
  s.manager->detached->add(task.abort_handle());
}

void unexpected_message(const LiveSession& s) {
  log::warn("SYNC", "unexpected_stream_message", "Unexpected message type from " + s.peer_id + " during streaming");
}

}  // namespace

// Picks the handler by message type. Most handlers are awaited to the end, which is what keeps the
// peer's changes in order; an opaque update is the exception, as only the start of its pull is in
// order.
asio::awaitable<void> handle_stream_message(LiveSession& s, SyncMessage& message) {
  if (auto* m = message.get_if<SyncMessage::FileUpdate>()) {
    co_await apply_peer_file_update(s, *m);
  } else if (auto* m = message.get_if<SyncMessage::FileCreated>()) {
    co_await apply_peer_file_created(s, *m);
  } else if (auto* m = message.get_if<SyncMessage::FileDeleted>()) {
    // An empty path names no entry inside the space, so a deletion carrying one is logged and
    // dropped before a handler can act on it. Folder deletions get the same test below.
    if (m->relative_path.empty()) {
      unexpected_message(s);
    } else {
      co_await apply_peer_file_deleted(s, *m);
    }
  } else if (auto* m = message.get_if<SyncMessage::FileRenamed>()) {
    co_await apply_peer_file_renamed(s, *m);
  } else if (auto* m = message.get_if<SyncMessage::FolderCreated>()) {
    co_await apply_peer_folder_created(s, *m);
  } else if (auto* m = message.get_if<SyncMessage::FolderRenamed>()) {
    co_await apply_peer_folder_renamed(s, *m);
  } else if (auto* m = message.get_if<SyncMessage::FolderDeleted>()) {
    if (m->relative_path.empty()) {
      unexpected_message(s);
    } else {
      co_await apply_peer_folder_deleted(s, *m);
    }
  } else if (auto* m = message.get_if<SyncMessage::Delta>()) {
    co_await apply_peer_delta(s, *m);
  } else if (auto* m = message.get_if<SyncMessage::Awareness>()) {
    apply_awareness(s, *m);
  } else if (auto* m = message.get_if<SyncMessage::SyncOpaqueUpdate>()) {
    start_opaque_pull(s, *m);
  } else {
    unexpected_message(s);
  }
}

namespace {

using FrameRead = std::expected<WireBytes, std::string>;

// At most this many messages already read are handled as one batch, and the reader runs at most
// this many bytes ahead of the handlers.
constexpr std::size_t kBatchLimit = 256;
// 8 * 1,048,576 = 8,388,608 bytes. The reader tests the count before a read, not after, so the
// frame read last can take it past this figure.
constexpr std::size_t kReadAheadBytes = 8u << 20;

// Bytes read but not yet handled. The reader adds and the main loop subtracts, on separate tasks,
// hence the atomic.
struct ReadAhead {
  std::atomic<std::size_t> buffered{0};
};

// Reads frames ahead of the handlers, so that those already read can be handled as a batch. A
// failed read is passed on, then the reader ends.
asio::awaitable<void> read_frames(peernet::RecvStream& recv, runtime::mpsc::Sender<FrameRead> out,
                                  runtime::mpsc::Receiver<bool> credit, std::shared_ptr<ReadAhead> ahead) {
  for (;;) {
    // A loop and not a single test, because a token arrives after each batch whether or not the
    // reader is waiting. Old tokens can therefore be queued up, and only the count tells whether
    // there is room again.
    while (ahead->buffered.load() > kReadAheadBytes) {
      auto token = co_await credit.recv();
      // No token means the sending end is gone, so nobody is left to handle further frames.
      if (!token) co_return;
    }
    FrameRead frame = co_await read_frame(recv);
    const bool failed = !frame.has_value();
    // Added before the frame is sent. In the other order the main loop could handle the frame and
    // subtract its size first, and the unsigned count would wrap around to a huge value.
    if (!failed) ahead->buffered.fetch_add(frame->size());
    auto sent = co_await out.send(std::move(frame));
    if (!sent || failed) co_return;
  }
}

// `frame` points into the caller's vector of frames, which must stay alive and unchanged while the
// item is in use.
struct Decoded {
  const WireBytes* frame;
  std::optional<std::string> trace_id;
  SyncMessage message;
};

bool leaves_manifest_alone(const SyncMessage& m) {
  return m.get_if<SyncMessage::FileUpdate>() || m.get_if<SyncMessage::Delta>() || m.get_if<SyncMessage::Awareness>() ||
         m.get_if<SyncMessage::SyncOpaqueUpdate>();
}

// The end of the run of messages from `from` whose creations can share one manifest update:
// creations of distinct paths, and messages that do not change the manifest between them. The
// run is used only when it holds two creations or more; otherwise `from`.
std::size_t creation_run_end(const std::vector<Decoded>& items, std::size_t from) {
  std::set<std::string> paths;
  std::size_t end = from;
  for (; end < items.size(); ++end) {
    const SyncMessage& m = items[end].message;
    if (auto* c = m.get_if<SyncMessage::FileCreated>()) {
      if (!paths.insert(stream_table_key(c->relative_path)).second) break;
    } else if (!leaves_manifest_alone(m)) {
      break;
    }
  }
  return paths.size() >= 2 ? end : from;
}

// Sets the message's frame and trace id on the session, where handlers and `relay_change` look for
// them, and clears both afterwards so that nothing later is relayed or traced as part of this
// message.
asio::awaitable<void> handle_one(LiveSession& s, Decoded& item) {
  s.frame = item.frame;
  s.trace_id = std::move(item.trace_id);
  co_await handle_stream_message(s, item.message);
  s.frame = nullptr;
  s.trace_id.reset();
}

// Handles the frames in their order; the creations among them share their manifest work.
asio::awaitable<void> handle_frames(LiveSession& s, const std::vector<WireBytes>& frames) {
  std::vector<Decoded> items;
  items.reserve(frames.size());
  for (const auto& frame : frames) {
    auto decoded = decode_message(frame);
    // A frame that does not decode is skipped alone; the frames around it keep their order.
    if (!decoded) {
      log::error("SYNC", "bad_peer_message",
                 "Bad message from " + s.peer_id + ": " + decoded.error() +
                     ". Skipping message to preserve sync stream.");
      continue;
    }
    items.push_back(Decoded{&frame, std::move(decoded->trace_id), std::move(decoded->message)});
  }
  for (std::size_t i = 0; i < items.size();) {
    const std::size_t end = creation_run_end(items, i);
    if (end == i) {
      co_await handle_one(s, items[i]);
      ++i;
      continue;
    }
    // These pointers refer into `items`, which does not grow after the decoding loop, so they hold
    // for the whole run.
    std::vector<const SyncMessage::FileCreated*> created;
    for (std::size_t j = i; j < end; ++j)
      if (auto* c = items[j].message.get_if<SyncMessage::FileCreated>()) created.push_back(c);
    co_await prepare_peer_creations(s, created);
    // Creations no earlier message of the run names are made all at once.
    std::vector<RunCreation> ahead;
    // Example: create a, update b, create b, create c. All three creations are prepared, but the
    // update has already named b, so only a and c are made ahead. Making b early would let its
    // creation overtake the update sent before it.
    std::set<std::string> named;
    for (std::size_t j = i; j < end; ++j) {
      const SyncMessage& m = items[j].message;
      if (auto* c = m.get_if<SyncMessage::FileCreated>()) {
        if (!named.contains(stream_table_key(c->relative_path))) ahead.push_back(RunCreation{c, items[j].trace_id});
      } else {
        std::visit(
            [&](const auto& v) {
              // Takes the path from whichever message kinds have one, decided at compile time;
              // kinds without a `relative_path` name nothing.
              if constexpr (requires { v.relative_path; }) named.insert(stream_table_key(v.relative_path));
            },
            m.value);
      }
    }
    co_await make_peer_creations_ahead(s, ahead);
    // The creations made ahead pass through here too, so that their reports fall in the peer's
    // order among the other messages.
    for (; i < end; ++i) co_await handle_one(s, items[i]);
    // What was prepared holds for this run only. `histories_taken` also points into the run's
    // messages, which go away with `items`, so it must be empty before this function returns.
    s.made_ahead.clear();
    s.histories_taken.clear();
    s.prepared.clear();
  }
}

}  // namespace

// Runs one session from start to end. The writer gets the sending half of the stream and the
// subscription, a reader task gets the receiving half, and this coroutine handles what was read. A
// failed read ends the loop, after which both tasks are stopped and the totals logged.
asio::awaitable<void> stream_deltas(StreamInputs in) {
  const auto started = std::chrono::steady_clock::now();
  // Shared with the writer task, which runs on its own; the total is read here for the closing log
  // line.
  auto deltas_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  SpaceSyncManager& m = *in.manager;
  log::info("SYNC", "stream_session_started", "stream_deltas: session started with peer " + in.peer_id);
  // Both sides trust each other by now: a probe tells each the other's name.
  if (m.learn_name) m.learn_name(in.peer_id, in.connection->remote_key());
  WriterInputs writer{in.peer_id,
                      in.space_id,
                      in.space_root,
                      in.connection,
                      std::move(in.stream.send),
                      std::move(in.subscription),
                      m.crdt_actors,
                      m.event_sink,
                      deltas_sent,
                      m.settings.peer_idle};
  auto writer_task = runtime::spawn(run_delta_writer(std::move(writer)));

  LiveSession s{in.manager,
                in.peer_id,
                in.connection->remote_key(),
                in.space_root,
                in.space_id,
                in.blob_store,
                0,
                nullptr,
                std::nullopt,
                {},
                {},
                {},
                {},
                {}};
  // The presence this session's peer showed ends with the session (also when it is aborted).
  static std::atomic<std::uint64_t> sessions{0};
  // The counter belongs to the process and is raised before use, so the first session gets 1 and 0
  // stays the mark of a session without a number.
  s.session_serial = ++sessions;
  // The release sits in a destructor so that it also runs when the coroutine is destroyed while
  // suspended, where code after the loop would not.
  struct ReleasePresence {
    std::shared_ptr<AwarenessOwners> owners;
    std::uint64_t session;
    ~ReleasePresence() { owners->release(session); }
  } release_presence{m.awareness_owners, s.session_serial};
  // Files announced during the handshake take the same checks as those announced later, and their
  // pulls start before the first frame is handled.
  for (auto& update : in.announced) start_opaque_pull(s, update);
  in.announced.clear();
  auto frames_channel = runtime::mpsc::channel<FrameRead>(kBatchLimit);
  auto credit_channel = runtime::mpsc::unbounded_channel<bool>();
  auto ahead = std::make_shared<ReadAhead>();
  // The reader works on the stream by reference, and that stream is held through `in`. It must
  // therefore have stopped before this coroutine returns, which the abort and join at the end see
  // to.
  auto reader_task = runtime::spawn(
      read_frames(*in.stream.recv, std::move(frames_channel.first), std::move(credit_channel.second), ahead));
  runtime::mpsc::Receiver<FrameRead>& frames_rx = frames_channel.second;
  for (;;) {
    std::vector<WireBytes> frames;
    std::optional<std::string> ended;
    // Waits for one frame only. The loop below adds what is already there, up to 256 in all,
    // without waiting, so a quiet peer's single message is handled at once.
    auto first = co_await frames_rx.recv();
    if (!first) {
      ended = "the reader stopped";
    } else if (!*first) {
      ended = std::move(first->error());
    } else {
      frames.push_back(std::move(**first));
    }
    while (!ended && frames.size() < kBatchLimit) {
      auto more = frames_rx.try_recv();
      if (!more) break;
      if (!*more) {
        // The failure lies behind the frames gathered so far. Those are still handled below before
        // the session ends, so nothing that arrived intact is lost.
        ended = std::move(more->error());
        break;
      }
      frames.push_back(std::move(**more));
    }
    co_await handle_frames(s, frames);
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    // Subtracts what the reader added for these frames, undecodable ones included. This comes
    // before the token is sent, so that a reader woken by it finds the lower count.
    ahead->buffered.fetch_sub(bytes);
    (void)credit_channel.first.send(true);
    if (ended) {
      // Each task is joined after its abort, so neither is running when the closing line is
      // written and the sent total no longer changes.
      reader_task.abort();
      (void)co_await reader_task.join();
      writer_task.abort();
      (void)co_await writer_task.join();
      // The cast cuts off fractions: a session of 90.9 seconds is logged as 90.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      log::info("SYNC", "stream_deltas_ended", "Delta streaming session ended: " + *ended,
                {{"peer", in.peer_id},
                 {"deltas_sent", std::to_string(deltas_sent->load())},
                 {"deltas_recv", std::to_string(s.deltas_recv)},
                 {"duration_secs", std::to_string(secs.count())}});
      co_return;
    }
  }
}

}  // namespace vorn::sync
