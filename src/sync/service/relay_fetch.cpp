/*
 * Takes what the relay holds for this device and merges it into the files' actors.
 * sync_fetch_relay_blobs signs and sends one GET, then goes through the records in order:
 * open_from_member finds the key, and apply_record checks the path, merges the state and writes
 * the file. Trouble with the request ends the fetch with an error text, while a record that cannot
 * be opened or applied is passed over and the loop goes on. The HTTP call, the path checks and the
 * file write run on the blocking pool.
 */
#include "sync/service/relay_fetch.hpp"

#include <sodium.h>

#include "paths.hpp"
#include "sync/service/relay/relay_crypto.hpp"
#include "sync/service/relay_router.hpp"
#include "sync/service/start.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/handshake.hpp"
#include "sync/session/peer_content.hpp"
#include "trash.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/ignore.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync::relay {

namespace fs = std::filesystem;

namespace {

// Holds a live secret; sync_fetch_relay_blobs zeroes the keys when the records are done.
struct SenderKey {
  std::string peer_id;
  RelayKey key{};
};

// The payload keys of every current member with this device.
asio::awaitable<std::vector<SenderKey>> member_keys(SpaceSyncManager& m, const util::Ed25519KeyPair& device_key) {
  const std::string own_id = util::to_hex(std::span<const std::uint8_t>(device_key.public_key));
  // Passing false keeps connected members in the list: a blob may come from one that has come
  // online since leaving it.
  auto members = co_await relay_members(m.space_path, own_id, *m.peers, false);
  std::vector<SenderKey> out;
  for (const auto& member : members) {
    auto key = relay_crypto::relay_pair_key(device_key, member.key, m.space_id);
    // One unusable member key does not stop the fetch; blobs from that member then simply fail to
    // open.
    if (!key) continue;
    out.push_back(SenderKey{member.peer_id, *key});
  }
  co_return out;
}

std::optional<Bytes> open_from_member(const std::vector<SenderKey>& keys, ByteView blob) {
  // The sender is found by trial, since a wrong key fails the tag check. With three members, a
  // blob from the third costs two failed attempts first; a blob that no key opens gives nullopt.
  for (const auto& sender : keys) {
    auto opened = relay_crypto::decrypt_relay_payload(sender.key, blob);
    if (opened) return std::move(*opened);
  }
  return std::nullopt;
}

// The absolute path of a fetched file, when the path guard and the link check pass and the
// space does not ignore it.
std::optional<fs::path> admit_fetched_path(const fs::path& root, const std::string& relative) {
  auto resolved = workspace::resolve_in_space(root, relative);
  if (!resolved) {
    log::error("RELAY", "relay_path_rejected", "refused the path of a fetched blob",
               {{"path", relative}, {"reason", std::string(workspace::reason(resolved.error()))}});
    return std::nullopt;
  }
  if (!peer_path_stays_beneath(root, *resolved)) {
    log::error("RELAY", "relay_path_rejected", "refused the path of a fetched blob",
               {{"path", relative}, {"reason", std::string(trash::kOutsideThroughLink)}});
    return std::nullopt;
  }
  // The rules are asked for again with each record. An ignored path is refused without a log line,
  // unlike the two refusals above.
  const auto rules = workspace::load_ignore_rules(root);
  if (workspace::is_ignored(rules, relative, false)) return std::nullopt;
  return *resolved;
}

// True means the state was merged, even if the text stayed the same or the file write failed.
// False covers a refused path, a file with no actor in the table and a failed merge.
asio::awaitable<bool> apply_record(SpaceSyncManager& m, const std::string& relative, Bytes state) {
  auto check = [root = fs::path(m.space_path), relative] { return admit_fetched_path(root, relative); };
  const std::optional<fs::path> absolute = co_await on_blocking_pool(std::move(check), std::optional<fs::path>{});
  if (!absolute) co_return false;
  // The table stays locked across the apply and the write.
  auto guard = co_await m.crdt_actors->lock();
  auto found = guard->actors.find(relative);
  if (found == guard->actors.end()) co_return false;
  const CrdtActorSender actor = found->second.sender();
  auto applied = co_await apply_crdt_update(actor, state, true, std::nullopt);
  if (!applied) {
    log::error("RELAY", "relay_blob_apply_failed", "Failed to apply fetched blob to CRDT: " + applied.error());
    co_return false;
  }
  // Must follow the apply, which still reads the state that is moved out here. The event goes out
  // whether or not the text changed; only the file write depends on that.
  SyncCrdtUpdate event{m.space_id, relative, std::move(state), std::nullopt};
  emit_sync_crdt_update(m.event_sink, event);
  if (applied->changed) {
    auto job = [space_id = m.space_id, relative, anti_loop = m.anti_loop, path = absolute->string(),
                text = std::move(applied->text), events = m.event_sink]() {
      return write_peer_content(space_id, relative, *anti_loop, path, text, events);
    };
    std::expected<void, std::string> not_run = std::unexpected(std::string("the write did not run"));
    auto written = co_await on_blocking_pool(std::move(job), std::move(not_run));
    if (!written) log::warn("RELAY", "relay_file_write_failed", "Failed to write synced file: " + written.error());
  }
  co_return true;
}

// The client is built inside the job and used for this one request, so concurrent fetches share no
// client.
asio::awaitable<std::expected<HttpResponse, HttpFailure>> get_on_pool(HttpLimits limits, std::string url,
                                                                      Headers headers) {
  auto job = [limits, url = std::move(url), headers = std::move(headers)]() {
    HttpClient client(limits);
    return client.get(url, headers);
  };
  std::expected<HttpResponse, HttpFailure> not_run = std::unexpected(HttpFailure{false, "the request did not run"});
  co_return co_await on_blocking_pool(std::move(job), std::move(not_run));
}

}  // namespace

asio::awaitable<std::expected<FetchReport, std::string>> sync_fetch_relay_blobs(
    std::shared_ptr<SpaceSyncManager> manager, std::optional<std::string> relay_url, RelaySettings settings) {
  if (!manager) co_return std::unexpected(std::string("No active sync session"));
  // A plain reference is enough, because the shared_ptr parameter lives in the coroutine frame and
  // keeps the manager alive across the suspensions below.
  SpaceSyncManager& m = *manager;
  log::info("RELAY", "relay_fetch_started", "Mobile Wake-Up: Fetching offline CRDT blobs from relay server...");
  if (!m.running || !m.running->device_key)
    co_return std::unexpected(std::string("Failed to contact relay: this session has no device key"));
  // A copy, so that later steps do not depend on m.running still being set after a suspension.
  const util::Ed25519KeyPair device_key = *m.running->device_key;
  const std::string base = relay_url.value_or(settings.default_url);
  auto signature = relay_crypto::sign_relay_request(device_key, {});
  if (!signature) co_return std::unexpected("Failed to contact relay: " + signature.error());
  // The mailbox is addressed by the base64 form of the public key, whereas peer ids are its hex
  // form.
  const std::string recipient = util::base64_encode(device_key.public_key);
  Headers headers{{"X-Timestamp", signature->timestamp}, {"X-Signature", signature->signature}};
  auto answer = co_await get_on_pool(settings.http, relay_fetch_url(base, m.space_id, recipient), std::move(headers));
  if (!answer) {
    co_return std::unexpected((answer.error().answered ? "Failed to read response: " : "Failed to contact relay: ") +
                              answer.error().text);
  }
  // Integer division keeps the hundreds: 204 gives 2 and passes, 302 gives 3 and ends the fetch.
  if (answer->status / 100 != 2)
    co_return std::unexpected("Relay rejected fetch request: " + status_text(answer->status));
  FetchReport report;
  const Bytes& body = answer->body;
  if (body.empty()) {
    log::info("RELAY", "relay_nothing_waiting", "No offline blobs waiting.");
    co_return report;
  }
  log::info("RELAY", "relay_downloaded",
            "Downloaded " + std::to_string(body.size()) + " bytes of encrypted payload. Decrypting...");
  // Derived once for the whole answer, and only when there is something to open, since it reads
  // the member list and runs a key agreement for each member.
  auto keys = co_await member_keys(m, device_key);
  const RelayRecords records = read_relay_records(body);
  for (const ByteView blob : records.blobs) {
    auto plaintext = open_from_member(keys, blob);
    if (!plaintext) {
      log::error("RELAY", "relay_decrypt_failed",
                 "Failed to decrypt blob: " +
                     std::string(relay_crypto::error_name(relay_crypto::RelayCryptoError::DecryptionFailed)));
      continue;
    }
    auto split = split_relay_plaintext(*plaintext);
    if (!split) continue;
    log::info("RELAY", "relay_blob_decrypted",
              "Decrypted blob for '" + split->relative_path + "' (" + std::to_string(split->state.size()) +
                  " bytes). Absorbing...");
    // This moves the state out, so the log line above has to read its size first.
    const bool applied = co_await apply_record(m, split->relative_path, std::move(split->state));
    if (applied) ++report.applied;
  }
  // Looked at after the loop, so a bad boundary does not hold back the records that were read.
  if (records.malformed) log::error("RELAY", "relay_payload_malformed", "Malformed payload boundary.");
  // No co_return lies between deriving the keys and this loop; one added there would leave them in
  // memory.
  for (auto& sender : keys) sodium_memzero(sender.key.data(), sender.key.size());
  log::info("RELAY", "relay_fetch_done",
            "Successfully consumed " + std::to_string(report.applied) + " offline updates.");
  co_return report;
}

}  // namespace vorn::sync::relay
