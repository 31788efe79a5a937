/*
 * Gives the name this device is shown under, taking a process-wide override before the host name;
 * a reader-writer lock guards the override, so it can be set while other threads read it.
 */
#include "crdt/device.hpp"

#include <mutex>
#include <shared_mutex>

#include "crdt/diff.hpp"
#include "platform/system.hpp"

namespace vorn::crdt {

namespace {
std::shared_mutex g_override_mutex;
std::optional<std::string> g_override;

// An empty string counts as blank too.
bool blank(const std::string& s) {
  for (char32_t c : utf8_to_scalars(s)) {
    bool ws = c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
              (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    if (!ws) return false;
  }
  return true;
}
}  // namespace

void set_device_name_override(std::optional<std::string> name) {
  std::unique_lock lock(g_override_mutex);
  g_override = std::move(name);
}

std::string host_device_name() {
  auto h = platform::host_name();
  if (!h) return "Unknown";
  std::string out;
  // Decoding and encoding again replaces invalid bytes with U+FFFD, so the result is valid UTF-8.
  for (char32_t c : utf8_to_scalars(*h)) append_utf8(out, c);
  return out;
}

std::string device_label() {
  {
    std::shared_lock lock(g_override_mutex);
    // Copied out while the lock is held.
    if (g_override && !blank(*g_override)) return *g_override;
  }
  return host_device_name();
}

}  // namespace vorn::crdt
