#pragma once

// The instance lock of a data directory: an exclusive, non-waiting lock on byte 0 of
// "instance.lock" (created when missing, never truncated, never deleted). The process that takes
// it publishes "<pid>\n<channel name>\n" in "instance-owner.txt" (replaced atomically, before the
// channel exists); every other process reads the owner's channel name from there.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "platform/file_lock.hpp"

namespace vorn::core {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::string_view kInstanceOwnerFile = "instance-owner.txt";

class InstanceLock {
 public:
  struct Held {
    std::string owner_address;
  };
  using Outcome = std::variant<InstanceLock, Held>;

  // One attempt. The owner file is read up to 20 times 25 ms apart (the thread sleeps) when the
  // lock is held. Errors: the I/O error, TimedOut "the data directory is locked but its owner
  // published no IPC address", InvalidData "<dir> published a channel we will not dial (<name>);
  // refusing to connect".
  static std::expected<Outcome, IoFailure> try_acquire(const std::filesystem::path& data_dir,
                                                       const std::string& pipe_name);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// The second line of the owner file, trimmed; nullopt when there is none.
std::optional<std::string> owner_address_of(std::string_view text);

}  // namespace vorn::core
