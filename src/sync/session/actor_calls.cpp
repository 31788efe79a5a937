/*
 * Each request makes a one-shot channel, moves its sending half into a message for the actor and
 * suspends until the answer arrives, so a failed send and a channel closed without a reply are
 * separate exits. The two functions at the end work on the actor table instead, and share its
 * record of moves: one re-keys an actor and notes old path to new, the other follows those notes.
 * Both need the table locked by the caller.
 */
#include "sync/session/actor_calls.hpp"

namespace vorn::sync {

namespace {
using R = CrdtActorRequest;
}

asio::awaitable<std::expected<Bytes, std::string>> crdt_actor_request_1226(CrdtActorSender actor, std::string path,
                                                                           TraceId trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
  auto sent =
      send_to_crdt_actor(actor, R::LoadFile{std::move(path), std::nullopt, false, std::move(tx)}, std::move(trace_id));
  // The send error is passed on as it stands here, while the other requests put their own text or
  // an empty value in its place.
  if (!sent) co_return std::unexpected(sent.error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(std::string("Actor reply channel closed"));
  // The answer is itself an expected, so a load that the actor reports as failed reaches the
  // caller through this same return.
  co_return std::move(*reply);
}

asio::awaitable<std::expected<Bytes, std::string>> get_crdt_state_vector(CrdtActorSender actor, TraceId trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<Bytes>();
  auto sent = send_to_crdt_actor(actor, R::GetStateVector{std::move(tx)}, std::move(trace_id));
  if (!sent) co_return std::unexpected(std::string("CRDT actor shut down"));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(std::string("Reply channel closed"));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<ApplyOutcome, std::string>> apply_crdt_update(CrdtActorSender actor, Bytes update,
                                                                            bool publish_follow_up, TraceId trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<std::expected<ApplyOutcome, std::string>>();
  auto sent = send_to_crdt_actor(actor, R::ApplyRemote{std::move(update), publish_follow_up, std::move(tx)},
                                 std::move(trace_id));
  if (!sent) co_return std::unexpected(std::string("CRDT actor shut down"));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(std::string("Reply channel closed"));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<Bytes, std::string>> encode_crdt_history(CrdtActorSender actor, TraceId trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<Bytes>();
  auto sent = send_to_crdt_actor(actor, R::EncodeHistory{std::move(tx)}, std::move(trace_id));
  if (!sent) co_return std::unexpected(std::string("CRDT actor shut down"));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(std::string("Reply channel closed"));
  co_return std::move(*reply);
}

asio::awaitable<std::optional<util::Digest32>> get_crdt_text_hash(CrdtActorSender actor) {
  auto [tx, rx] = runtime::oneshot::channel<std::optional<util::Digest32>>();
  if (!send_to_crdt_actor(actor, R::GetTextHash{std::move(tx)})) co_return std::nullopt;
  auto reply = co_await rx.recv();
  if (!reply) co_return std::nullopt;
  // Two levels of optional become one: no answer and an answer of "no hash" look alike to the
  // caller.
  co_return *reply;
}

asio::awaitable<std::optional<std::string>> get_crdt_id(CrdtActorSender actor, TraceId trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<std::string>();
  auto sent = send_to_crdt_actor(actor, R::GetCrdtId{std::move(tx)}, std::move(trace_id));
  if (!sent) co_return std::nullopt;
  auto reply = co_await rx.recv();
  // An empty id counts as none, so a caller that gets a value can rely on it being non-empty.
  if (!reply || reply->empty()) co_return std::nullopt;
  co_return std::move(*reply);
}

void move_crdt_actor(ManagerState& locked, const std::string& old_relative, const std::filesystem::path& space_root,
                     const std::string& new_relative) {
  // Extracting keeps the handle alive outside the table, so the actor runs on while it is
  // re-keyed.
  auto node = locked.actors.extract(old_relative);
  if (node.empty()) return;
  (void)send_to_crdt_actor(node.mapped().sender(), R::PathMoved{(space_root / new_relative).string()});
  // Replacing an entry drops the old handle, which ends that actor.
  locked.actors.insert_or_assign(new_relative, std::move(node.mapped()));
  // A path recorded as moved to itself would be a cycle of one.
  if (old_relative == new_relative) return;
  // Only a path not yet recorded is queued, so each has one place in the order; moving it again
  // changes its target but not its turn to be dropped.
  if (locked.moved.insert_or_assign(old_relative, new_relative).second) locked.move_order.push_back(old_relative);
  while (locked.move_order.size() > kRememberedMoves) {
    locked.moved.erase(locked.move_order.front());
    locked.move_order.pop_front();
  }
}

std::optional<std::pair<std::string, CrdtActorSender>> find_moved_actor(const ManagerState& locked,
                                                                        const std::string& relative) {
  std::string path = relative;
  // A chain longer than the remembered moves can only be a cycle (a file moved back and forth).
  for (std::size_t hop = 0; hop <= locked.move_order.size(); ++hop) {
    // The live table is asked before the moves, so a new file under an old name wins over the
    // record. After a -> b and b -> c, a lookup of a tries a, b, then c: three lookups for two
    // moves.
    if (auto it = locked.actors.find(path); it != locked.actors.end()) return std::pair{path, it->second.sender()};
    auto next = locked.moved.find(path);
    if (next == locked.moved.end()) return std::nullopt;
    path = next->second;
  }
  return std::nullopt;
}

}  // namespace vorn::sync
