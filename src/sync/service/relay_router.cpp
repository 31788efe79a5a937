/*
 * Collects the files handed to it and, once enqueuing has paused, uploads each one's history to
 * the members that are offline. enqueue_for_relay and set_custom_relay_url only put requests on a
 * channel; run_relay_router alone owns the Router state, so its tables need no lock. Its loop
 * takes either a request or a tick, and on a tick flush may send pending files and due retries
 * through upload_file. Members whose upload failed in a way that may pass go into the retry table
 * with a growing pause. relay_members picks the recipients.
 */
#include "sync/service/relay_router.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "runtime/time.hpp"
#include "sync/service/relay/relay_crypto.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorn::sync::relay {

namespace {

// Keeps the actor and not the encoded bytes, so a later attempt sends the history as it is then.
// `pause` is the wait that led to `due`, and the next wait is computed from it.
struct Retry {
  CrdtActorSender actor;
  std::set<std::string> owed;  // peer ids still without this file
  runtime::Instant due{};
  runtime::Duration pause{};
};

// A path is never in both tables: an enqueue erases its retry, and flush empties `pending` before
// it adds retries.
struct Router {
  RelayRouterConfig config;
  std::string url;
  std::string own_id;
  std::shared_ptr<HttpClient> client;
  std::map<std::string, CrdtActorSender> pending;
  std::map<std::string, Retry> retries;
  runtime::Instant last_enqueue{};
};

// The job holds its own share of the client, which therefore outlives the request even if the
// router's frame goes first. The shared client also lets successive uploads reuse a connection.
asio::awaitable<std::expected<HttpResponse, HttpFailure>> post_on_pool(std::shared_ptr<HttpClient> client,
                                                                       std::string url, Headers headers, Bytes body) {
  auto job = [client = std::move(client), url = std::move(url), headers = std::move(headers),
              body = std::move(body)]() { return client->post(url, headers, body); };
  std::expected<HttpResponse, HttpFailure> not_run = std::unexpected(HttpFailure{false, "the upload did not run"});
  co_return co_await on_blocking_pool(std::move(job), std::move(not_run));
}

// 429 and 503 may pass with time. A status such as 413 would come back for the same upload, so it
// is not tried again.
bool worth_retrying(long status) { return status == 429 || status >= 500; }

// Uploads the file's history as it is now to each offline member (to those of `only` when
// given); gives the peer ids still owed after a failure worth another try.
asio::awaitable<std::set<std::string>> upload_file(Router& r, const std::string& path, const CrdtActorSender& actor,
                                                   const std::set<std::string>* only) {
  auto history = co_await encode_crdt_history(actor, std::nullopt);
  if (!history) {
    log::error("RELAY", "relay_state_extract_failed", "Failed to extract full CRDT state: " + history.error());
    // An empty set means nothing is owed, so flush makes no retry entry here.
    co_return std::set<std::string>{};
  }
  const Bytes plaintext = build_relay_plaintext(path, *history);
  // Read anew on each attempt: a member that has connected or left since is not listed, and so
  // drops out of the owed set even when `only` names it.
  auto recipients = co_await relay_members(r.config.space_path, r.own_id, *r.config.peers, true);
  const std::string sender = util::base64_encode(r.config.device_key.public_key);
  std::set<std::string> owed;
  for (const auto& recipient : recipients) {
    if (only != nullptr && !only->contains(recipient.peer_id)) continue;
    auto key = relay_crypto::relay_pair_key(r.config.device_key, recipient.key, r.config.space_id);
    if (!key) {
      log::warn("RELAY", "relay_key_refused", "no payload key for a member, nothing is sent to it: " + key.error(),
                {{"peer", recipient.peer_id}});
      continue;
    }
    auto blob = relay_crypto::encrypt_relay_payload(*key, plaintext);
    // Wiped before the upload suspends this coroutine, so the key does not sit in the frame during
    // the network wait.
    sodium_memzero(key->data(), key->size());
    if (!blob) {
      log::error("RELAY", "relay_encrypt_failed",
                 "Encryption failed: " + std::string(relay_crypto::error_name(blob.error())));
      continue;
    }
    auto signature = relay_crypto::sign_relay_request(r.config.device_key, *blob);
    if (!signature) {
      log::error("RELAY", "relay_sign_failed", "Network failure to relay: " + signature.error());
      // Owed, unlike a refused key: signing fails on the clock's reading, which can change by the
      // next attempt, while the same two keys would be refused again.
      owed.insert(recipient.peer_id);
      continue;
    }
    Headers headers{{"X-Space-Id", r.config.space_id},
                    {"X-Recipient", util::base64_encode(recipient.key)},
                    {"X-Sender", sender},
                    {"X-Timestamp", signature->timestamp},
                    {"X-Signature", signature->signature}};
    auto answer = co_await post_on_pool(r.client, relay_upload_url(r.url), std::move(headers), std::move(*blob));
    if (!answer) {
      log::error("RELAY", "relay_network_failed", "Network failure to relay: " + answer.error().text);
      // This includes an answer whose body could not be read, so a stored blob may be sent twice;
      // merging the same CRDT history again changes nothing.
      owed.insert(recipient.peer_id);
    } else if (answer->status / 100 == 2) {
      log::info("RELAY", "relay_blob_stored", "Successfully secured offline backup for " + path);
    } else {
      log::warn("RELAY", "relay_blob_rejected", "Server rejected payload: " + status_text(answer->status));
      if (worth_retrying(answer->status)) owed.insert(recipient.peer_id);
    }
  }
  co_return owed;
}

void keep_for_retry(Router& r, const std::string& path, CrdtActorSender actor, std::set<std::string> owed,
                    runtime::Duration pause) {
  // The capped pause is what gets stored and later doubled. With the defaults the waits are 5, 10,
  // 20, 40, 80 and 160 seconds, then 300, because 320 exceeds the cap. They count from the end of
  // the failed attempt.
  pause = std::min(pause, r.config.settings.retry_cap);
  r.retries.insert_or_assign(path, Retry{std::move(actor), std::move(owed), runtime::now() + pause, pause});
}

// Uploads the pending files (when `take_pending`) and the retries that are due; reads no
// requests meanwhile.
asio::awaitable<void> flush(Router& r, bool take_pending) {
  if (take_pending) {
    // Taking the whole table at once leaves `pending` empty, so the router sees nothing to flush
    // until the next enqueue.
    auto batch = std::exchange(r.pending, {});
    for (auto& [path, actor] : batch) {
      r.retries.erase(path);  // this upload is for every member offline now
      auto owed = co_await upload_file(r, path, actor, nullptr);
      if (!owed.empty()) keep_for_retry(r, path, std::move(actor), std::move(owed), r.config.settings.retry_first);
    }
  }
  // Read after the pending uploads, so a retry that came due while they ran is sent in this flush
  // too.
  const runtime::Instant now = runtime::now();
  std::vector<std::string> due;
  for (const auto& [path, retry] : r.retries)
    if (retry.due <= now) due.push_back(path);
  // Works from a copied list of paths, since the body extracts and reinserts entries of the map.
  // Only this coroutine changes the table, so each extract finds its node.
  for (const auto& path : due) {
    auto node = r.retries.extract(path);
    Retry retry = std::move(node.mapped());
    auto owed = co_await upload_file(r, path, retry.actor, &retry.owed);
    if (!owed.empty()) keep_for_retry(r, path, std::move(retry.actor), std::move(owed), retry.pause * 2);
  }
}

// Must use the same comparison as flush, or ticks would start flushes that find nothing to do.
bool retry_due(const Router& r, runtime::Instant now) {
  return std::any_of(r.retries.begin(), r.retries.end(), [&](const auto& e) { return e.second.due <= now; });
}

}  // namespace

asio::awaitable<std::vector<RelayPeer>> relay_members(std::string space_path, std::string own_id, PeerTables& peers,
                                                      bool only_offline) {
  auto job = [space_path] { return read_space_members(space_path); };
  const std::set<std::string> members = co_await on_blocking_pool(std::move(job), std::set<std::string>{});
  std::set<std::string> trusted;
  {
    // The set is copied and the lock released at the brace, before the connections lock is taken,
    // so this function never holds both.
    auto guard = co_await peers.trusted.lock();
    trusted = *guard;
  }
  std::set<std::string> connected;
  if (only_offline) {
    auto guard = co_await peers.connections.lock();
    for (const auto& [id, entry] : *guard) connected.insert(id);
  }
  std::vector<RelayPeer> out;
  for (const auto& id : members) {
    if (id == own_id || !trusted.contains(id) || connected.contains(id)) continue;
    auto bytes = util::from_hex(id);
    // A key is 32 bytes, or 64 hex digits; the size check also keeps the copy below within the
    // fixed array.
    if (!bytes || bytes->size() != 32) continue;
    RelayPeer peer;
    peer.peer_id = id;
    std::copy(bytes->begin(), bytes->end(), peer.key.begin());
    out.push_back(std::move(peer));
  }
  co_return out;
}

asio::awaitable<void> run_relay_router(RelayRouterConfig config, runtime::mpsc::Receiver<RelayRequest> requests) {
  Router r;
  r.url = config.relay_url;
  r.own_id = util::to_hex(std::span<const std::uint8_t>(config.device_key.public_key));
  r.client = std::make_shared<HttpClient>(config.settings.http);
  // Comes after the lines that read `config`, because it moves the whole of it away.
  r.config = std::move(config);
  r.last_enqueue = runtime::now();
  for (;;) {
    auto next = co_await runtime::race(requests.recv(), runtime::sleep(r.config.settings.tick));
    // A request only updates the tables and goes round again; uploads start on the tick alone.
    if (next.index() == 0) {
      auto& item = std::get<0>(next);
      if (!item) co_return;  // every sender is gone: what is pending is dropped
      if (auto* enqueue = std::get_if<RelayRequest::Enqueue>(&item->value)) {
        // The pending upload will reach the owed members as well, so a retry left here would send
        // the file twice.
        r.retries.erase(enqueue->relative_path);
        r.pending.insert_or_assign(enqueue->relative_path, std::move(enqueue->actor));
        // An enqueue of any file restarts the quiet time: with 3 seconds, enqueues at 0, 2 and 4
        // seconds lead to a flush on the first tick from 7 seconds on.
        r.last_enqueue = runtime::now();
      } else if (auto* set_url = std::get_if<RelayRequest::SetUrl>(&item->value)) {
        // No value selects the default of the settings, not the address the router was started
        // with. Files already waiting go to the new address.
        r.url = set_url->url.value_or(r.config.settings.default_url);
        log::info("RELAY", "relay_url_updated", "Router URL updated to: " + r.url);
      }
      continue;
    }
    const runtime::Instant now = runtime::now();
    const bool quiet = !r.pending.empty() && now - r.last_enqueue >= r.config.settings.quiet;
    // Passing `quiet` keeps a due retry from pulling along files that are still being enqueued.
    // Requests arriving during the flush wait in the channel.
    if (quiet || retry_due(r, now)) co_await flush(r, quiet);
  }
}

asio::awaitable<void> enqueue_for_relay(std::shared_ptr<SpaceSyncManager> manager, std::string relative_path,
                                        CrdtActorSender actor) {
  if (!manager || !manager->running || !manager->running->relay_requests) co_return;
  // A copy of the sender, so it stays usable if manager->running is cleared during a suspension
  // below.
  const runtime::mpsc::Sender<RelayRequest> queue = *manager->running->relay_requests;
  // Counts trusted peers without looking at membership of this space, so it only decides whether
  // to wake the router; upload_file picks the real recipients.
  std::size_t offline = 0;
  {
    // Counted under both locks, taken in this order; nothing waits while they are held.
    auto trusted = co_await manager->peers->trusted.lock();
    auto connections = co_await manager->peers->connections.lock();
    for (const auto& id : *trusted)
      if (!connections->contains(id)) ++offline;
  }
  if (offline == 0) co_return;
  log::info("RELAY", "relay_enqueued",
            "Detected " + std::to_string(offline) + " offline trusted peers. Enqueuing " + relative_path +
                " for relay debouncing.");
  RelayRequest request{RelayRequest::Enqueue{std::move(relative_path), std::move(actor)}};
  auto sent = co_await queue.send(std::move(request));
  (void)sent;  // the router has ended
}

asio::awaitable<void> set_custom_relay_url(std::shared_ptr<SpaceSyncManager> manager, std::optional<std::string> url) {
  // Without a running router the address is dropped, not remembered for a later one.
  if (!manager || !manager->running || !manager->running->relay_requests) co_return;
  const runtime::mpsc::Sender<RelayRequest> queue = *manager->running->relay_requests;
  RelayRequest request{RelayRequest::SetUrl{std::move(url)}};
  auto sent = co_await queue.send(std::move(request));
  (void)sent;
}

}  // namespace vorn::sync::relay
