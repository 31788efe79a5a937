/*
 * Runs sync sessions with peers, dialled or accepted, over one stream each. The dialling side
 * settles the roles with its first message: with a space it sends SpaceHello and hosts, without
 * one it sends GuestHello and becomes the guest. Both roles then meet in one handshake and change
 * stream. A guest may first put the offer to the person, waiting on a one-shot channel whose
 * sender sits in a shared table until the answer comes. Changes are subscribed to before the
 * folder is walked, so none falls between the two. The error text of an outgoing session decides
 * whether the peer is dialled again.
 */
#include "sync/session/peer_session.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/folders.hpp"
#include "sync/session/handshake.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "sync/session/session_io.hpp"
#include "sync/session/stream_receive.hpp"
#include "sync/wire/protocol.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

// Quotes and backslashes gain a backslash, so the value a"b is logged as Some("a\"b"). A missing
// value gives None and an empty one Some(""), which keeps the two apart in the log.
std::string debug_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// ---- session steps -----------------------------------------------------------------------

struct Session {
  SessionInputs in;
  // Empty until the stream has been opened or accepted, and moved out again by stream_session, so
  // the session can read and send messages only between those two points.
  peernet::BiStream stream;
  std::string side;  // "handle_outgoing_peer" or "handle_incoming_peer", for the log lines

  SpaceSyncManager& manager() { return *in.manager; }
  const std::string& peer() const { return in.peer_id; }
  PhaseRead negotiation() { return PhaseRead{*stream.recv, *in.connection, in.peer_id, kNegotiationFrameLimit}; }
  void info(const std::string& text) { log::info("SYNC", "session_progress", side + ": " + text); }
};

// The live change stream of the folder and space the session agreed on, with the subscription
// made before the handshake and this device's blob store (for pulls of files stored by content).
asio::awaitable<Expected<>> stream_session(Session& s, const std::string& root, const std::string& space_id,
                                           SessionSubscription subscription,
                                           std::vector<SyncMessage::SyncOpaqueUpdate> announced) {
  std::optional<tier2::StoreHandle> blob_store;
  if (s.manager().blob_store) blob_store = s.manager().blob_store->store;
  // Moves the stream out of the session, so the steps that send or read through `s` must all be
  // over by now.
  StreamInputs inputs{s.in.manager,
                      s.in.connection,
                      s.peer(),
                      std::move(s.stream),
                      std::move(subscription),
                      fs::path(root),
                      space_id,
                      std::move(blob_store),
                      std::move(announced)};
  // No result is taken from the stream: however it returns, the session is reported as a success,
  // and an outgoing peer whose connection is then released goes on to the redial step.
  co_await stream_deltas(std::move(inputs));
  co_return Expected<>{};
}

// The handshake (manifests and identities, then the initial file exchange) in its role, then
// the stream.
// `acquired`: the space was just taken from this peer. Its "sync-space-acquired" follows the
// first exchange, so that a listener reading the manifest then finds the files it brought.
asio::awaitable<Expected<>> exchange_and_stream(Session& s, bool host, const std::string& root,
                                                const std::string& space_id, std::vector<FileManifestEntry> ours,
                                                SessionSubscription subscription, std::string complete_area,
                                                std::string complete_line, bool acquired = false) {
  SpaceSyncManager& m = s.manager();
  const HandshakeSpace space{root,         space_id,     *m.crdt_actors, *m.anti_loop,
                             m.event_sink, m.blob_store, &m.delta_tx,    m.delta_log.get()};
  Expected<> done;
  // Opaque files the peer announced: pulled once the stream runs.
  std::vector<SyncMessage::SyncOpaqueUpdate> announced;
  if (host) {
    done = co_await host_handshake(s.stream, space, std::move(ours), s.peer(), &announced);
  } else {
    done = co_await guest_handshake(s.stream, space, std::move(ours), s.peer(), &announced);
  }
  // Sent even when the handshake failed, ahead of the error return, because the folder was
  // configured and recorded as acquired before the handshake began.
  if (acquired) emit_sync_event(m.event_sink, "sync-space-acquired", util::Json{{"space_path", root}});
  if (!done) co_return done;
  log::info(complete_area, "space_handshake_complete", complete_line);
  co_return co_await stream_session(s, root, space_id, std::move(subscription), std::move(announced));
}

struct HostPlan {
  std::string space_id;
  std::string space_name;
  // Refused does not get this far, since both callers end the session first. Allowed lets
  // run_as_host record the peer as a member; with another value the session goes on without that
  // record.
  Announcement announcement = Announcement::Allowed;
  // Set when the peer dialled us and sent GuestHello. It picks the log wording and the error text
  // on a rejection; the outgoing form is the constant that run_outgoing_peer_session looks for.
  bool incoming = false;
};

// Offers the open space and waits for the guest's yes or no before the list of files is used. The
// subscription comes from the caller, made before the walk below, so a change made during the walk
// or while the guest's person decides is not lost.
asio::awaitable<Expected<>> run_as_host(Session& s, HostPlan plan, SessionSubscription subscription) {
  SpaceSyncManager& m = s.manager();
  const std::string root = m.space_path;
  VORN_CO_TRY(auto walk, co_await schedule_file_manifest_walk(root));
  const auto [file_count, total_size] = count_manifest_files(walk);
  if (plan.incoming) {
    s.info("sending SpaceHello to " + s.peer() + " (" + std::to_string(file_count) + " files, counts only)");
  } else {
    s.info("we have space '" + plan.space_name + "' (" + std::to_string(file_count) +
           " files) — sending SpaceHello as host to " + s.peer());
  }
  SyncMessage::SpaceHello hello{plan.space_id, plan.space_name, file_count, total_size, std::nullopt, std::nullopt};
  VORN_CO_TRY(co_await send_message(*s.stream.send, hello));
  // The guest may ask its person first (up to the offer limit) and then walks its folder.
  auto reply =
      co_await read_message_within(s.negotiation(), m.settings.offer_timeout + m.settings.peer_idle, "SpaceHelloReply");
  if (!reply) co_return std::unexpected(reply.error());
  const auto* answer = reply->get_if<SyncMessage::SpaceHelloReply>();
  if (!answer) {
    co_return std::unexpected(
        std::string(plan.incoming ? "Expected SpaceHelloReply from guest" : "Expected SpaceHelloReply message"));
  }
  const std::string accepted = answer->accepted ? "true" : "false";
  if (plan.incoming) {
    s.info("guest " + s.peer() + " replied accepted=" + accepted);
  } else {
    s.info("got SpaceHelloReply from " + s.peer() + ": accepted=" + accepted);
  }
  if (!answer->accepted) {
    if (plan.incoming) co_return std::unexpected(std::string("Guest rejected space offer"));
    s.info(s.peer() + " rejected space offer");
    co_return std::unexpected(std::string(kPeerRejectedOffer));
  }
  if (plan.announcement == Announcement::Allowed) {
    co_await blocking(record_space_member, root, s.peer());
  }
  if (plan.incoming) {
    co_return co_await exchange_and_stream(s, true, root, plan.space_id, std::move(walk), std::move(subscription),
                                           "SYNC", "Space handshake complete with " + s.peer() + " (incoming host)");
  }
  co_return co_await exchange_and_stream(s, true, root, plan.space_id, std::move(walk), std::move(subscription), "SYNC",
                                         "Space handshake complete with " + s.peer());
}

// Joins a host's space with `folder` as the local copy. The list is built before the acceptance
// goes out, because the host starts the handshake on receiving the reply and this side has to be
// ready with its entries.
asio::awaitable<Expected<>> run_as_guest(Session& s, std::string folder, std::string space_id,
                                         SessionSubscription subscription, std::string complete_area,
                                         std::string complete_line, bool acquired = false) {
  auto walk = co_await schedule_file_manifest_walk(folder);
  std::vector<FileManifestEntry> ours;
  if (walk) ours = std::move(*walk);  // a failed walk answers with an empty manifest
  SyncMessage::SpaceHelloReply reply{true, std::nullopt};
  VORN_CO_TRY(co_await send_message(*s.stream.send, reply));
  co_return co_await exchange_and_stream(s, false, folder, space_id, std::move(ours), std::move(subscription),
                                         std::move(complete_area), std::move(complete_line), acquired);
}

// The offer to the person: the pending-offer entry, the event and the wait.
asio::awaitable<std::expected<SpaceOfferAnswer, std::string>> offer_space(Session& s,
                                                                          const SyncMessage::SpaceHello& hello) {
  SpaceSyncManager& m = s.manager();
  // The sending half goes into the shared table and this coroutine keeps the receiving half;
  // respond_to_space_offer takes the sender out and answers through it.
  auto [answer_tx, answer_rx] = runtime::oneshot::channel<SpaceOfferAnswer>();
  {
    // The lock covers only the insert. Held over the wait below, it would keep
    // respond_to_space_offer, which needs the same table, from delivering the answer.
    auto offers = co_await m.peers->pending_offers.lock();
    (*offers)[s.peer()] = std::move(answer_tx);  // an older wait for this peer ends closed
  }
  s.info("emitting sync-space-offer for " + s.peer() + " (space='" + hello.space_name + "', " +
         std::to_string(hello.file_count) + " files, " + std::to_string(hello.total_size) + " bytes)");
  // Emitted after the entry is in the table, so a listener that answers at once finds the offer.
  emit_sync_space_offer(m.event_sink, SpaceOffer{s.peer(), short_peer_name(s.peer()), hello.space_id, hello.space_name,
                                                 hello.file_count, hello.total_size});
  auto waited = co_await await_space_offer_answer(answer_rx, m.settings.offer_timeout);
  // A timeout and a closed channel are errors, not declines: the callers pass them on without
  // adding the peer to declined_offers, so a later offer from it can be shown again.
  if (waited.outcome == OfferWait::TimedOut) co_return std::unexpected(std::string("Space offer timed out"));
  if (waited.outcome == OfferWait::Closed) {
    co_return std::unexpected(std::string("Space offer response channel closed"));
  }
  const std::string accepted = waited.answer.accepted ? "true" : "false";
  if (s.side == "handle_incoming_peer") {
    s.info("user response to offer from " + s.peer() + ": accepted=" + accepted +
           ", target_path=" + debug_option(waited.answer.target_path));
  } else {
    s.info("user responded to space offer: accepted=" + accepted +
           ", target_path=" + debug_option(waited.answer.target_path));
  }
  co_return waited.answer;
}

// The new "workspace.json" of an acquired space, unless the folder already carries its id.
void write_acquired_config(const std::string& folder, const SyncMessage::SpaceHello& hello, const std::string& peer) {
  // Taken before the load, so that no other holder of this lock changes the file between the check
  // of the id and the save. Without the lock nothing is written, and the session goes on.
  auto lock = workspace::WorkspaceConfigLock::acquire(folder);
  if (!lock) return;
  auto existing = workspace::WorkspaceConfig::load(folder);
  // A folder already set up for this space keeps its file as it is, name and trusted peers
  // included.
  if (existing && existing->id == hello.space_id) return;
  workspace::WorkspaceConfig config;
  // The host's id is taken over unchanged: in later sessions accepting_guest compares ids to tell
  // a known space from a new offer.
  config.id = hello.space_id;
  config.name = hello.space_name;
  config.icon = "";
  config.created_at = workspace::unix_now_secs_string();
  config.owner_user_id = "unknown";
  config.owner_label = "Unknown";
  workspace::SyncConfig sync;
  sync.enabled = true;
  sync.origin_device_id = peer;
  sync.paired_at = workspace::unix_now_secs_string();
  sync.trusted_peers = {peer};
  config.sync = std::move(sync);
  (void)workspace::WorkspaceConfig::save(folder, config);  // a failed save is not the session's end
}

// Makes the accepted folder this device's copy of the space, step by step: the config on disk, the
// in-memory record that lets dialling_guest accept a reconnect without asking, the membership, and
// last the subscription, which the caller hands to run_as_guest before that walks the folder.
asio::awaitable<SessionSubscription> acquire_space(Session& s, const SyncMessage::SpaceHello& hello,
                                                   const std::string& folder) {
  SpaceSyncManager& m = s.manager();
  co_await blocking(write_acquired_config, folder, hello, s.peer());
  s.info("recording acquired space '" + hello.space_id + "' at '" + folder + "'");
  {
    auto record = co_await m.peers->acquired_space.lock();
    *record = ActiveSpace{hello.space_id, folder};
  }
  co_await blocking(record_space_member, folder, s.peer());
  co_return subscribe_session_deltas(m.delta_tx, m.delta_log, s.peer());
}

// Tells the peer no and ends our side with an error. The peer sees only accepted=false; `result`
// stays on this device as the session's error text, which run_outgoing_peer_session compares. If
// the reply cannot be sent, the send error is returned instead of `result`.
asio::awaitable<Expected<>> send_refusal(Session& s, std::string_view result) {
  SyncMessage::SpaceHelloReply reply{false, std::nullopt};
  VORN_CO_TRY(co_await send_message(*s.stream.send, reply));
  co_return std::unexpected(std::string(result));
}

// The space this device has taken from a peer in this run, if any.
asio::awaitable<std::optional<ActiveSpace>> acquired_space_now(SpaceSyncManager& m) {
  auto record = co_await m.peers->acquired_space.lock();
  co_return *record;
}

// Whether the person declined an offer from this peer earlier in this run.
asio::awaitable<bool> declined_before(SpaceSyncManager& m, const std::string& peer) {
  auto declined = co_await m.peers->declined_offers.lock();
  co_return declined->contains(peer);
}

// Blocking. The folder of a space mounted on this device ("spaces-registry.json" in the data
// folder) that carries `space_id`, or none: a space held here is synced by switching to it, never
// offered again into a second folder.
std::optional<std::string> held_space_folder(const fs::path& data_dir, const std::string& space_id) {
  // An empty id identifies no space and must not match a folder whose id is empty too.
  if (space_id.empty()) return std::nullopt;
  for (const auto& entry : workspace::SpacesRegistry::load(data_dir).mounted) {
    auto identity = read_space_identity(entry.path);
    if (identity && identity->first == space_id) return entry.path;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> held_elsewhere(Session& s, const SyncMessage::SpaceHello& hello) {
  SpaceSyncManager& m = s.manager();
  auto held = co_await blocking(held_space_folder, m.data_dir, hello.space_id);
  if (!held || !*held) co_return std::nullopt;
  log::info("SYNC", "offer_of_held_space",
            "the peer offers a space this device already holds in another folder; it is not offered again (it syncs "
            "while that space is the active one)",
            {{"peer", s.peer()}, {"space_id", hello.space_id}, {"folder", **held}});
  co_return *held;
}

// Records the person's decline, so the peer's next offer in this run is suppressed, and refuses.
asio::awaitable<Expected<>> decline_offer(Session& s, std::string line) {
  SpaceSyncManager& m = s.manager();
  s.info(line);
  {
    // Recorded before the reply is sent, so the decline stands even when the refusal cannot be
    // delivered; the inner scope frees the lock before the send.
    auto declined = co_await m.peers->declined_offers.lock();
    declined->insert(s.peer());
  }
  co_return co_await send_refusal(s, kOfferDeclined);
}

// The folder for an accepted offer: the person's choice, else `preferred` when set, else the default.
std::string offer_folder(Session& s, const SpaceOfferAnswer& answer, const SyncMessage::SpaceHello& hello,
                         const std::string& preferred) {
  SpaceSyncManager& m = s.manager();
  if (has_text(answer.target_path)) return *answer.target_path;
  if (!preferred.empty()) return preferred;
  std::string folder = default_offer_target_path(std::nullopt, "", m.base_folder, hello.space_name);
  s.info("no target_path from user, using default: " + folder);
  return folder;
}

// ---- dialling side -----------------------------------------------------------------------

asio::awaitable<Expected<>> dialling_guest(Session& s) {
  // Waits for the host's offer after our GuestHello and answers it by the first rule that fits:
  // the space already taken in this run is rejoined silently, an earlier decline or a copy held in
  // another folder leads to a refusal, and only then is the person asked.
  SpaceSyncManager& m = s.manager();
  // The accepting host walks its space before it speaks.
  VORN_CO_TRY(auto first, co_await read_message_within(s.negotiation(), m.settings.peer_idle, "SpaceHello"));
  const auto* hello_ptr = first.get_if<SyncMessage::SpaceHello>();
  if (!hello_ptr) co_return std::unexpected(std::string("Expected SpaceHello or GuestHello message"));
  const SyncMessage::SpaceHello hello = *hello_ptr;
  s.info("got SpaceHello from " + s.peer() + ": space='" + hello.space_name + "' (" + std::to_string(hello.file_count) +
         " files, " + std::to_string(hello.total_size) + " bytes)");

  std::optional<ActiveSpace> active = co_await acquired_space_now(m);
  // Comes before the decline check, so a peer whose other offer was declined can still reconnect
  // to the space that was taken.
  if (active && active->space_id == hello.space_id) {
    s.info("already have space '" + hello.space_name + "' at '" + active->folder +
           "' — auto-accepting reconnect, no dialog");
    auto subscription = subscribe_session_deltas(m.delta_tx, m.delta_log, s.peer());
    co_return co_await run_as_guest(s, active->folder, hello.space_id, std::move(subscription), "SYNC",
                                    "space sync complete with " + s.peer() +
                                        " (outgoing guest, reconnect auto-accept)");
  }
  if (co_await declined_before(m, s.peer())) {
    s.info("suppressing repeat offer from " + s.peer() + " (declined this session)");
    co_return co_await send_refusal(s, kOfferSuppressed);
  }
  auto held = co_await held_elsewhere(s, hello);
  if (held) co_return co_await send_refusal(s, kOfferSuppressed);
  VORN_CO_TRY(auto answer, co_await offer_space(s, hello));
  if (!answer.accepted) {
    co_return co_await decline_offer(s, "user declined offer from " + s.peer() + " — recording decline");
  }
  const std::string folder = offer_folder(s, answer, hello, std::string());
  auto subscription = co_await acquire_space(s, hello, folder);
  co_return co_await run_as_guest(s, folder, hello.space_id, std::move(subscription), "SYNC",
                                  "space handshake complete with " + s.peer() + " (outgoing guest)", true);
}

// ---- accepting side ----------------------------------------------------------------------

asio::awaitable<Expected<>> accepting_guest(Session& s, const SyncMessage::SpaceHello& hello) {
  // Answers a peer that opened with SpaceHello. An offer of the space this device already has
  // becomes a guest session without a dialog, after the announcement check; any other space goes
  // through the decline list, the search for a held copy and the person's answer.
  SpaceSyncManager& m = s.manager();
  std::optional<ActiveSpace> active = co_await acquired_space_now(m);
  // Three sources in falling order: the id stored in the folder, the manager's cached one, then
  // the space acquired in this run. With a folder id of A and a cached id of B, an offer of A is
  // the same space and an offer of B is not.
  std::optional<std::string> own_id;
  auto identity = co_await blocking(read_space_identity, m.space_path);
  if (identity && *identity) {
    own_id = (*identity)->first;
  } else if (!m.space_id.empty()) {
    own_id = m.space_id;
  } else if (active) {
    own_id = active->space_id;
  }
  const bool same = own_id && !own_id->empty() && *own_id == hello.space_id;
  s.info(std::string("is_same_space=") + (same ? "true" : "false") + " (effective_own_id='" + own_id.value_or("") +
         "', remote_id='" + hello.space_id + "')");
  if (same) {
    // The open folder comes first; the acquired one serves when the manager has no path of its
    // own.
    const std::string folder = !m.space_path.empty() ? m.space_path : (active ? active->folder : std::string());
    auto announcement = co_await blocking(may_announce_space, folder, s.peer(), s.in.explicit_share);
    if (!announcement || *announcement == Announcement::Refused) co_return std::unexpected(std::string(kNoSharedSpace));
    if (*announcement == Announcement::Allowed) {
      co_await blocking(record_space_member, folder, s.peer());
    }
    s.info("reconnect with same space '" + hello.space_name + "', path='" + folder + "'");
    auto subscription = subscribe_session_deltas(m.delta_tx, m.delta_log, s.peer());
    co_return co_await run_as_guest(s, folder, hello.space_id, std::move(subscription), "SYNC",
                                    "Space handshake complete with " + s.peer());
  }
  if (co_await declined_before(m, s.peer())) {
    s.info("suppressing repeat offer from " + s.peer() + " (already declined this session)");
    co_return std::unexpected(std::string(kOfferSuppressed));  // no reply at all
  }
  auto held = co_await held_elsewhere(s, hello);
  if (held) co_return std::unexpected(std::string(kOfferSuppressed));
  VORN_CO_TRY(auto answer, co_await offer_space(s, hello));
  if (!answer.accepted) {
    co_return co_await decline_offer(s, "user declined offer from " + s.peer() +
                                            " — recording decline to suppress reconnect loop");
  }
  const std::string folder = offer_folder(s, answer, hello, m.space_path);
  auto subscription = co_await acquire_space(s, hello, folder);
  co_return co_await run_as_guest(s, folder, hello.space_id, std::move(subscription), "SYNC",
                                  "Space handshake complete with " + s.peer(), true);
}

// A new space folder and its ".vorn" folder.
Expected<> make_space_folder(const std::string& target) {
  // Folders that exist already are no error, so an existing folder can be chosen. The ".vorn"
  // folder is made second, and only when the first call succeeded.
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected("Failed to create space directory: " + ec.message());
  fs::create_directories(fs::path(target) / ".vorn", ec);
  if (ec) return std::unexpected("Failed to create .vorn dir: " + ec.message());
  return {};
}

// A match is the whole text, not a part of it: an error that wraps kOfferDeclined in more words
// would allow the redial. The session steps therefore have to return these constants unaltered.
bool redial_forbidden(std::string_view error, std::initializer_list<std::string_view> forbidding) {
  return std::find(forbidding.begin(), forbidding.end(), error) != forbidding.end();
}

}  // namespace

// ---- public operations -------------------------------------------------------------------

void emit_sync_space_offer(const EventSink& sink, const SpaceOffer& offer) {
  util::Json payload = util::Json::object();
  payload["peer_id"] = offer.peer_id;
  payload["short_name"] = offer.short_name;
  payload["space_id"] = offer.space_id;
  payload["space_name"] = offer.space_name;
  payload["file_count"] = offer.file_count;
  payload["total_size"] = offer.total_size;
  emit_sync_event(sink, "sync-space-offer", payload);
}

asio::awaitable<OfferWaitResult> await_space_offer_answer(runtime::oneshot::Receiver<SpaceOfferAnswer>& receiver,
                                                          runtime::Duration limit) {
  auto wait = receiver.recv();
  auto answer = co_await runtime::timeout(limit, std::move(wait));
  // The result has two layers: the outer one is empty when the limit ran out, the inner one when
  // the sender was destroyed without an answer, as when a newer offer from the same peer replaces
  // the entry.
  if (!answer) co_return OfferWaitResult{OfferWait::TimedOut, {}};
  if (!*answer) co_return OfferWaitResult{OfferWait::Closed, {}};
  co_return OfferWaitResult{OfferWait::Answered, std::move(**answer)};
}

// Empty strings count as unset at both steps: target "/a" with space_path "/b" gives "/a", target
// "" gives "/b", and with both empty the folder is derived from the base folder and the space's
// name.
std::string default_offer_target_path(const std::optional<std::string>& target, const std::string& space_path,
                                      const fs::path& base_folder, const std::string& space_name) {
  if (has_text(target)) return *target;
  if (!space_path.empty()) return space_path;
  return default_space_folder_name(base_folder, space_name);
}

// Runs the dialling side. It opens the stream and speaks first: an open space makes it the host,
// none makes it a guest that announces itself and waits for an offer.
asio::awaitable<Expected<>> handle_outgoing_peer(SessionInputs inputs) {
  Session s{std::move(inputs), {}, "handle_outgoing_peer"};
  SpaceSyncManager& m = s.manager();
  std::string space_id = m.space_id;
  std::string space_name = m.space_name;
  auto identity = co_await blocking(read_space_identity, m.space_path);
  // The id and name in the folder take precedence over the manager's cached pair, and the offer is
  // sent with them. When the folder yields none, the cached values stay.
  if (identity && *identity) {
    const auto& [folder_id, folder_name] = **identity;
    if (folder_id != m.space_id) {
      log::info("SYNC", "space_identity_refreshed", "this manager's cached space id was stale; using the folder's",
                {{"stale", m.space_id}, {"actual", folder_id}});
    }
    space_id = folder_id;
    space_name = folder_name;
  }
  s.info("starting session with " + s.peer() + " (our space='" + space_name + "', path='" + m.space_path + "')");
  co_await runtime::sleep(m.settings.session_start_pause);

  auto opening = s.in.connection->open_bi();
  auto opened = co_await runtime::timeout(m.settings.stream_timeout, std::move(opening));
  if (!opened) co_return std::unexpected(std::string("Timed out opening space handshake stream"));
  if (!*opened) co_return std::unexpected("open_bi failed: " + opened->error().message);
  s.stream = std::move(**opened);

  if (!m.space_path.empty()) {
    // Asked before anything is sent, so a peer that may not hear of this space gets neither its id
    // nor its name.
    auto announcement = co_await blocking(may_announce_space, m.space_path, s.peer(), s.in.explicit_share);
    if (!announcement || *announcement == Announcement::Refused) co_return std::unexpected(std::string(kNoSharedSpace));
    // Subscribed before run_as_host walks the folder: a change made after the walk has passed a
    // file would otherwise be in neither the list nor the stream.
    auto subscription = subscribe_session_deltas(m.delta_tx, m.delta_log, s.peer());
    HostPlan plan{space_id, space_name, *announcement, false};
    co_return co_await run_as_host(s, std::move(plan), std::move(subscription));
  }
  s.info("no space — sending GuestHello to " + s.peer());
  VORN_CO_TRY(co_await send_message(*s.stream.send, SyncMessage::GuestHello{}));
  co_return co_await dialling_guest(s);
}

// Runs the accepting side, whose role follows from the peer's first message: GuestHello makes it
// the host, SpaceHello the guest, and anything else ends the session.
asio::awaitable<Expected<>> handle_incoming_peer(SessionInputs inputs) {
  Session s{std::move(inputs), {}, "handle_incoming_peer"};
  SpaceSyncManager& m = s.manager();
  s.info("starting session with " + s.peer() + " (our space='" + m.space_name + "', path='" + m.space_path + "')");
  co_await runtime::sleep(m.settings.session_start_pause);
  auto accepting = s.in.connection->accept_bi();
  auto accepted = co_await runtime::timeout(m.settings.stream_timeout, std::move(accepting));
  if (!accepted) co_return std::unexpected(std::string("Timed out waiting for space handshake stream"));
  if (!*accepted) co_return std::unexpected("accept_bi failed: " + accepted->error().message);
  s.stream = std::move(**accepted);
  s.info("opened bi-stream with " + s.peer() + ", waiting for first message");

  VORN_CO_TRY(auto first,
              co_await read_message_within(s.negotiation(), m.settings.peer_idle, "the first session message"));
  if (first.get_if<SyncMessage::GuestHello>()) {
    s.info("received GuestHello from " + s.peer() + " — we are host");
    if (m.space_path.empty()) co_return std::unexpected(std::string("Both peers have no space — cannot sync"));
    auto announcement = co_await blocking(may_announce_space, m.space_path, s.peer(), s.in.explicit_share);
    if (!announcement || *announcement == Announcement::Refused) co_return std::unexpected(std::string(kNoSharedSpace));
    auto subscription = subscribe_session_deltas(m.delta_tx, m.delta_log, s.peer());
    // The accepting host announces the manager's cached identity.
    HostPlan plan{m.space_id, m.space_name, *announcement, true};
    co_return co_await run_as_host(s, std::move(plan), std::move(subscription));
  }
  if (const auto* hello = first.get_if<SyncMessage::SpaceHello>()) {
    const SyncMessage::SpaceHello copy = *hello;
    s.info("got SpaceHello from " + s.peer() + ": space='" + copy.space_name + "' (" + std::to_string(copy.file_count) +
           " files, " + std::to_string(copy.total_size) + " bytes)");
    co_return co_await accepting_guest(s, copy);
  }
  co_return std::unexpected(std::string("Expected SpaceHello or GuestHello message"));
}

// Dials the peer named by `typed`, pairs by PIN when it is not yet trusted, and starts the session
// as its own task. Success therefore means that the session was started, not that it went well;
// its later errors are logged and do not come back to this caller.
asio::awaitable<std::expected<void, std::string>> connect_to_peer(std::shared_ptr<SpaceSyncManager> manager,
                                                                  std::string typed) {
  SpaceSyncManager& m = *manager;
  std::string peer_id;
  peernet::EndpointKey key;
  {
    auto discovered = co_await m.peers->discovered.lock();
    std::size_t count = 0;
    // `count` tells the two failures apart: 0 means that no discovered peer fits, a larger number
    // that the typed id fits several and a longer one is needed.
    auto found = resolve_peer_key(*discovered, typed, count);
    if (!found) {
      if (count == 0) co_return std::unexpected("Peer " + typed + " not found in discovered list");
      co_return std::unexpected("Ambiguous peer ID '" + typed + "' matches " + std::to_string(count) +
                                " peers. Use the full endpoint ID.");
    }
    peer_id = *found;
    key = discovered->at(peer_id);
  }
  bool backend_trusted = false;
  {
    auto trusted = co_await m.peers->trusted.lock();
    backend_trusted = trusted->contains(peer_id);
  }
  {
    // Dialling cancels an earlier explicit disconnect, even if the dial then fails.
    auto disconnected = co_await m.peers->explicitly_disconnected.lock();
    disconnected->erase(peer_id);
  }
  log::info("SYNC", "peer_dialling",
            "connect_to_peer: connecting to " + peer_id + " backend_trusted=" + (backend_trusted ? "true" : "false"));
  auto dialling = m.endpoint->dial(key, peernet::kSyncProtocol);
  auto dialled = co_await runtime::timeout(m.settings.dial_timeout, std::move(dialling));
  // The outer value is missing on a timeout, and the inner one holds an error when the dial
  // failed. Both drop the peer from the discovered list and tell listeners; they differ only in
  // the log and the returned text.
  if (!dialled || !*dialled) {
    const bool timed_out = !dialled;
    if (timed_out) {
      log::warn("SYNC", "peer_dial_timed_out", "connect_to_peer: connection timed out for " + peer_id);
    } else {
      log::warn("SYNC", "peer_dial_failed",
                "connect_to_peer: connection error for " + peer_id + ": " + dialled->error().message);
    }
    {
      auto discovered = co_await m.peers->discovered.lock();
      discovered->erase(peer_id);
    }
    emit_sync_event(m.event_sink, "sync-peer-expired", util::Json{{"peer_id", peer_id}});
    if (timed_out) {
      co_return std::unexpected(std::string(
          "Connection timed out (stale network record). Wait for them to click 'Scan' and reappear on your list."));
    }
    co_return std::unexpected(std::string("Peer is unreachable (they may have closed the app)."));
  }
  std::shared_ptr<peernet::Connection> connection = std::move(**dialled);
  log::info("SYNC", "peer_dialled", "connect_to_peer: connected to " + peer_id);
  // From here on, trust and registration use the key the connection reports, not the id that was
  // looked up.
  const std::string remote_id = connection->remote_key().to_hex();
  const std::string own_id = m.endpoint->id();
  if (!backend_trusted) {
    log::info("SYNC", "pin_flow_started", "connect_to_peer: starting PIN flow with " + peer_id);
    // An error inside the PIN flow returns at once from the macro; a flow that finished with a no
    // is handled below. In both cases no trust is granted and no session starts.
    VORN_CO_TRY(auto paired, co_await run_pin_initiator(m, *connection, own_id, remote_id));
    if (!paired) {
      log::info("SYNC", "pin_rejected", "connect_to_peer: PIN rejected by " + peer_id);
      co_return std::unexpected(std::string("PIN verification rejected"));
    }
    log::info("SYNC", "pin_accepted", "connect_to_peer: PIN accepted, saving trusted peer " + peer_id);
    co_await grant_trust(m, remote_id);
  }
  log::info("SYNC", "peer_session_spawned",
            "connect_to_peer: registering " + peer_id + " as connected, spawning session handler");
  // The generation ties later calls to this one connection: the session passes it back on release,
  // so the end of an old session can be told from that of a newer connection to the same peer.
  const std::uint64_t generation = co_await register_connection(*m.peers, remote_id, connection);
  auto task = runtime::spawn(run_outgoing_peer_session(manager, connection, remote_id, generation));
  co_await attach_connection_task(*m.peers, remote_id, generation, task.abort_handle());
  co_return Expected<>{};
}

asio::awaitable<std::expected<void, std::string>> respond_to_space_offer(std::shared_ptr<SpaceSyncManager> manager,
                                                                         std::string typed, bool accepted,
                                                                         std::optional<std::string> target_path) {
  if (!manager) co_return std::unexpected(std::string("No active sync session"));
  std::string peer_id;
  {
    auto offers = co_await manager->peers->pending_offers.lock();
    std::size_t count = 0;
    auto found = resolve_peer_key(*offers, typed, count);
    if (!found) {
      if (count == 0) co_return std::unexpected("No pending space offer from peer " + typed);
      co_return std::unexpected("Ambiguous peer ID '" + typed + "' matches " + std::to_string(count) +
                                " offers. Use full endpoint ID.");
    }
    peer_id = *found;
  }
  if (accepted && has_text(target_path)) {
    // The folder is made before the answer goes out, so a failure leaves the offer waiting.
    VORN_CO_TRY(auto made, co_await blocking(make_space_folder, *target_path));
    if (!made) co_return std::unexpected(made.error());
  }
  runtime::oneshot::Sender<SpaceOfferAnswer> sender;
  {
    // Looked up again because the lock was free while the folder was made; the offer may have been
    // answered meanwhile or replaced by a newer one from the same peer.
    auto offers = co_await manager->peers->pending_offers.lock();
    auto it = offers->find(peer_id);
    if (it == offers->end()) co_return std::unexpected("No pending space offer from peer " + typed);
    // Moved out and erased under one lock, so each offer is answered at most once.
    sender = std::move(it->second);
    offers->erase(it);
  }
  (void)sender.send(SpaceOfferAnswer{accepted, target_path});
  co_return Expected<>{};
}

asio::awaitable<void> run_outgoing_peer_session(std::shared_ptr<SpaceSyncManager> manager,
                                                std::shared_ptr<peernet::Connection> connection, std::string peer_id,
                                                std::uint64_t generation) {
  // Covers the life of one dialled connection: announce it, run the session, release it, then
  // decide on a redial. The shared pointers in the parameters keep manager and connection alive
  // while the task runs on its own.
  SpaceSyncManager& m = *manager;
  emit_sync_event(m.event_sink, "sync-peer-connected", util::Json{{"peer_id", peer_id}});
  co_await blocking(persist_consent, m.space_path, peer_id);
  SessionInputs inputs{manager, connection, peer_id, true};
  auto result = co_await handle_outgoing_peer(std::move(inputs));
  connection.reset();
  co_await blocking(report_incomplete_pairing, m.space_path, peer_id);
  // Redial is the default: a session that ended without error or with an ordinary failure is tried
  // again, and only an offer that was turned down or suppressed stops it.
  bool redial = true;
  if (!result) {
    if (redial_forbidden(result.error(), {kPeerRejectedOffer, kOfferDeclined, kOfferSuppressed})) {
      redial = false;
      log::info("SYNC", "redial_skipped",
                "outgoing peer " + peer_id + ": offer declined/suppressed — skipping reconnect");
    } else {
      log::warn("SYNC", "outgoing_session_failed", "outgoing peer " + peer_id + " session error: " + result.error());
    }
  }
  const bool released = co_await release_connected_peer(*m.peers, peer_id, generation);
  // Nothing was released for this generation, so the peer's current state is not this task's to
  // report: no disconnect event and no redial.
  if (!released) co_return;
  emit_sync_event(m.event_sink, "sync-peer-disconnected", util::Json{{"peer_id", peer_id}});
  if (redial) co_await mark_peer_disconnected(m, peer_id, std::nullopt);
}

}  // namespace vorn::sync
