#pragma once

// The names in flight: one table per process of the file and folder names that running
// handshakes are bringing from a peer, counted under `path_match_key` of the space root joined
// with the relative path. A local create or rename looks a name up here before it takes it.
// The table sits behind a mutex held for one count, release or lookup only.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::workspace {

// The handshake guard: while a handshake runs, the names the peer is bringing are busy.
class HandshakeGuard {
 public:
  HandshakeGuard() = default;
  explicit HandshakeGuard(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  HandshakeGuard(HandshakeGuard&& o) noexcept : keys_(std::move(o.keys_)) { o.keys_.clear(); }
  HandshakeGuard& operator=(HandshakeGuard&& o) noexcept;
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;
  ~HandshakeGuard() { release(); }

  // Takes the counts back; also what destruction does.
  void release();
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
};

// The key of a relative path of a space: `path_match_key` of the root joined with it.
std::string in_flight_key(const std::filesystem::path& space_root, std::string_view relative);

// Counts every key once more (a key may occur several times) and returns the guard that takes
// the counts back.
HandshakeGuard count_names_in_flight(std::vector<std::string> keys);

// Whether a running handshake is bringing a file or folder of this absolute path (compared by
// `path_match_key`).
bool is_name_in_flight(const std::filesystem::path& absolute_path);
// How many running handshakes count the key (0 when absent). For diagnostics and tests.
std::size_t in_flight_count(const std::string& key);

}  // namespace vorn::workspace
