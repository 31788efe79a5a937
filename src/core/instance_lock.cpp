/*
 * Decides which process owns a data directory, and tells the others where to reach the owner. The
 * file lock alone settles ownership; the owner file only carries an address. In try_acquire the
 * winner writes that file while it holds the lock and returns the lock object, so ownership lasts
 * as long as that object lives. A loser polls the file through owner_address_of and, once a name
 * passes is_dialable_pipe_name, returns it as Held.
 */
#include "core/instance_lock.hpp"

#include <unistd.h>

#include <thread>

#include "core/ipc_channel.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first line is skipped unread, so "4242\n name \r\n" yields "name". Text without a line
// break, or with a blank second line, gives nullopt, which try_acquire takes as "not published
// yet".
std::optional<std::string> owner_address_of(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(first + 1);
  if (auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::expected<InstanceLock::Outcome, IoFailure> InstanceLock::try_acquire(const fs::path& data_dir,
                                                                          const std::string& pipe_name) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(IoFailure::from(ec));
  auto lock = platform::FileLock::acquire(data_dir / kInstanceLockFile, platform::LockMode::Exclusive,
                                          platform::LockWait::NoWait, true);
  if (lock) {
    const std::string owner = std::to_string(::getpid()) + "\n" + pipe_name + "\n";
    auto written = platform::replace_file(data_dir / kInstanceOwnerFile, owner, 0644);
    if (!written) return std::unexpected(IoFailure::custom(IoKind::Other, written.error()));  // unlocks
    log::info("CORE", "instance_lock_acquired", "this process owns the data directory",
              {{"data_dir", data_dir.string()}, {"ipc_address", pipe_name}});
    return Outcome(InstanceLock(std::move(*lock)));
  }
  // Only would_block means that another holder exists. Other lock errors end here, since polling
  // for an owner's address would be pointless.
  if (!lock.error().would_block) return std::unexpected(IoFailure::custom(IoKind::Other, lock.error().message));

  std::optional<std::string> address;
  // The owner takes the lock before it writes its address, so a loser can arrive between the two
  // steps. A missing file, invalid UTF-8 or an empty address all lead to another try, for about
  // half a second in total.
  for (int i = 0; i < 20 && !address; ++i) {
    auto text = platform::read_file(data_dir / kInstanceOwnerFile);
    if (text && util::is_valid_utf8(*text)) address = owner_address_of(*text);
    if (!address) std::this_thread::sleep_for(25ms);
  }
  if (!address) {
    return std::unexpected(
        IoFailure::custom(IoKind::TimedOut, "the data directory is locked but its owner published no IPC address"));
  }
  log::info("CORE", "instance_lock_held", "another process owns this data directory",
            {{"data_dir", data_dir.string()}, {"owner_address", *address}});
  // The name comes from a file, so it is checked before a caller can dial it. A Held result
  // therefore always carries a name of the accepted form.
  if (!is_dialable_pipe_name(*address)) {
    log::error("CORE", "instance_owner_name_rejected",
               "the published owner channel is not one we will dial; refusing to follow it",
               {{"owner_address", *address}, {"data_dir", data_dir.string()}});
    return std::unexpected(IoFailure::custom(IoKind::InvalidData, data_dir.string() +
                                                                      " published a channel we will not dial (" +
                                                                      *address + "); refusing to connect"));
  }
  return Outcome(Held{*address});
}

}  // namespace vorn::core
