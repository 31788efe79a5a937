/*
 * Hands out file ids from numbers reserved in blocks, so that a call served from memory touches no
 * disk. `next_file_id` uses the process-wide cache while its block belongs to the asked space and
 * has numbers left; otherwise `claim_block` advances the space's sequence file under a file lock
 * and the cache is refilled. The sequence moves on disk before a number of the block goes out, so
 * a crash skips numbers rather than repeating them.
 */
#include "workspace/file_ids.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

#include "paths.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::workspace {

namespace fs = std::filesystem;

namespace {

// Holds one block of one space at a time: the numbers still to issue run from `next` up to but not
// including `end`. Asking for another space drops the rest of the block, which leaves a gap in the
// numbering.
struct IdBlockCache {
  std::mutex mutex;
  std::optional<fs::path> root;
  std::string prefix;
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};

IdBlockCache& cache() {
  static IdBlockCache c;
  return c;
}

std::string new_device_prefix() { return platform::uuid_v4().substr(0, 8); }

// Claims a block under the sequence's file lock and returns (prefix, first number).
std::expected<std::pair<std::string, std::uint64_t>, std::string> claim_block(const fs::path& root) {
  fs::path vorn = paths::vorn_dir(root);
  std::error_code ec;
  fs::create_directories(vorn, ec);
  if (ec) return std::unexpected("Failed to create " + vorn.string() + ": " + ec.message());

  fs::path lock_path = vorn / paths::kIdSeqLockFile;
  // Held until the function returns, so two claimers cannot read the same `next_block`. The lock
  // has a file of its own because the sequence file is replaced by rename, and a lock on the
  // replaced file would guard nothing.
  auto lock = platform::FileLock::acquire(lock_path, platform::LockMode::Exclusive, platform::LockWait::Block, true);
  if (!lock) return std::unexpected("Failed to lock " + lock_path.string() + ": " + lock.error().message);

  fs::path seq_path = vorn / paths::kIdSeqFile;
  std::string machine = machine_name();
  Persisted record;
  bool fresh = true;
  if (auto text = platform::read_file(seq_path)) {
    if (auto parsed = Persisted::from_json(*text)) {
      record = std::move(*parsed);
      fresh = false;
    }
  }
  // An unreadable or unparsable record also gets a new prefix, since restarting at 1 under the old
  // one could issue its ids again.
  if (fresh) record = Persisted{new_device_prefix(), machine, 1};

  std::uint64_t start = record.next_block;
  if (record.machine != machine) {
    log::info("ID", "id_seq_rehomed",
              "this space's id sequence was minted elsewhere; taking a new device prefix so the two machines cannot "
              "issue the same id for different files",
              {{"from", record.machine}, {"to", machine}, {"space", root.string()}});
    record.device = new_device_prefix();
    record.machine = machine;
    start = 1;
  }
  // A first claim starts at 1 and stores 257, so its block is 1 to 256.
  record.next_block = start + kIdBlockSize;

  // Replaced atomically (temporary sibling, fsync, rename) so a crash never leaves a torn
  // sequence that would restart the numbering under the same prefix.
  if (auto written = platform::replace_file(seq_path, record.to_json()); !written)
    return std::unexpected(written.error());
  return std::make_pair(record.device, start);
}

}  // namespace

std::string Persisted::to_json() const {
  util::Json j = util::Json::object();
  j["device"] = device;
  j["machine"] = machine;
  j["next_block"] = next_block;
  return util::write_json_compact(j);
}

std::expected<Persisted, std::string> Persisted::from_json(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("invalid type, expected struct Persisted"));
  Persisted p;
  auto device = j.find("device");
  if (device == j.end()) return std::unexpected(std::string("missing field `device`"));
  if (!device->is_string()) return std::unexpected(std::string("invalid type for `device`, expected a string"));
  p.device = device->get<std::string>();
  auto next = j.find("next_block");
  if (next == j.end()) return std::unexpected(std::string("missing field `next_block`"));
  if (!next->is_number_unsigned())
    return std::unexpected(std::string("invalid type for `next_block`, expected an unsigned integer"));
  p.next_block = next->get<std::uint64_t>();
  if (auto machine = j.find("machine"); machine != j.end()) {
    if (!machine->is_string()) return std::unexpected(std::string("invalid type for `machine`, expected a string"));
    p.machine = machine->get<std::string>();
  }
  return p;
}

std::string machine_name() {
  auto host = platform::host_name();
  if (!host) return std::string(kUnknownHost);
  return paths::lossy_utf8(*host);
}

std::string format_file_id(std::string_view prefix, std::uint64_t n) {
  char buf[32];
  // The width pads but never cuts: 257 becomes "0000000257", and the longest 64-bit number, 20
  // digits, still fits the buffer.
  int len = std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(n));
  std::string out(prefix);
  out.push_back('-');
  out.append(buf, static_cast<std::size_t>(len));
  return out;
}

std::string next_file_id(const fs::path& space_root) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.root && *c.root == space_root && c.next < c.end) return format_file_id(c.prefix, c.next++);
  auto claimed = claim_block(space_root);
  // The cache stays as it was, so the next call that needs a block tries to claim again.
  if (!claimed) {
    log::warn("ID", "id_seq_unavailable",
              "could not claim an id block, falling back to a random id: " + claimed.error());
    return platform::uuid_v4();
  }
  c.root = space_root;
  c.prefix = claimed->first;
  c.next = claimed->second;
  c.end = claimed->second + kIdBlockSize;
  return format_file_id(c.prefix, c.next++);
}

}  // namespace vorn::workspace
