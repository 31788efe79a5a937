#pragma once

// This device's display name: the name the sync manager set, else the host name.

#include <optional>
#include <string>

namespace vorn::crdt {

// Set by the sync manager when it starts; nullopt clears it.
void set_device_name_override(std::optional<std::string> name);
// The override when it holds anything but white space (returned as set), else `host_device_name`.
std::string device_label();
// The computer's host name as UTF-8, or "Unknown" when it cannot be read.
std::string host_device_name();

}  // namespace vorn::crdt
