#pragma once

// File identities: "<8 hex device prefix>-<number padded to 10 digits>", numbers claimed from
// the space's ".vorn/id-seq.json" in blocks of 256 under the byte lock of ".vorn/id-seq.lock"
// and handed out from one process-wide cache; a random UUID when no block can be claimed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::workspace {

inline constexpr std::uint64_t kIdBlockSize = 256;
inline constexpr std::string_view kUnknownHost = "unknown-host";

// The content of "id-seq.json".
struct Persisted {
  std::string device;
  std::string machine;
  std::uint64_t next_block = 0;
  bool operator==(const Persisted&) const = default;

  // Compact: {"device":"...","machine":"...","next_block":N}, no newline.
  std::string to_json() const;
  // "device" and "next_block" required, "machine" empty when missing, other members ignored.
  static std::expected<Persisted, std::string> from_json(std::string_view text);
};

// A new file id for the space; never fails (falls back to a random UUID, logged as
// id_seq_unavailable).
std::string next_file_id(const std::filesystem::path& space_root);

// The name this machine writes into "id-seq.json": the host name, or "unknown-host".
std::string machine_name();
// "<prefix>-<n padded to 10 digits>".
std::string format_file_id(std::string_view prefix, std::uint64_t n);

}  // namespace vorn::workspace
