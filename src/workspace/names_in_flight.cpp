/*
 * Keeps a process-wide count per path key, so a name stays busy until the last handshake bringing
 * it is done. `count_names_in_flight` raises the counts and hands the same keys to a
 * `HandshakeGuard`, whose release lowers them again. Lookups build their key with the same
 * `path_match_key`, and the mutex guards each access to the table.
 */
#include "workspace/names_in_flight.hpp"

#include <mutex>
#include <unordered_map>

#include "paths.hpp"

namespace vorn::workspace {

namespace fs = std::filesystem;

namespace {

struct InFlightPaths {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> counts;
};

InFlightPaths& in_flight_paths() {
  static InFlightPaths* table = new InFlightPaths();  // lives for the process
  return *table;
}

}  // namespace

std::string in_flight_key(const fs::path& root, std::string_view relative) {
  return paths::path_match_key(root / fs::path(std::string(relative)));
}

HandshakeGuard& HandshakeGuard::operator=(HandshakeGuard&& o) noexcept {
  if (this != &o) {
    release();
    keys_ = std::move(o.keys_);
    // A moved-from vector has no promised content; clearing it keeps the source's destructor from
    // taking the same counts back twice.
    o.keys_.clear();
  }
  return *this;
}

void HandshakeGuard::release() {
  if (keys_.empty()) return;
  auto& table = in_flight_paths();
  std::lock_guard lock(table.mutex);
  for (const auto& key : keys_) {
    auto it = table.counts.find(key);
    if (it == table.counts.end()) continue;
    // Erasing at zero lets `is_name_in_flight` test mere presence: a key counted twice goes 2, 1,
    // gone.
    if (--it->second == 0) table.counts.erase(it);
  }
  keys_.clear();
}

HandshakeGuard count_names_in_flight(std::vector<std::string> keys) {
  auto& table = in_flight_paths();
  {
    std::lock_guard lock(table.mutex);
    for (const auto& key : keys) ++table.counts[key];
  }
  return HandshakeGuard(std::move(keys));
}

bool is_name_in_flight(const fs::path& absolute_path) {
  const std::string key = paths::path_match_key(absolute_path);
  auto& table = in_flight_paths();
  std::lock_guard lock(table.mutex);
  return table.counts.contains(key);
}

std::size_t in_flight_count(const std::string& key) {
  auto& table = in_flight_paths();
  std::lock_guard lock(table.mutex);
  auto it = table.counts.find(key);
  return it == table.counts.end() ? 0 : it->second;
}

}  // namespace vorn::workspace
