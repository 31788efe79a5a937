#pragma once

// The relay's settings: its default address, the router's timing and retries, the HTTP limits.

#include <string>

#include "runtime/clock.hpp"
#include "sync/service/relay/http.hpp"

namespace vorn::sync::relay {

inline constexpr const char* kDefaultRelayUrl = "http://127.0.0.1:3210";

struct RelaySettings {
  std::string default_url = kDefaultRelayUrl;
  runtime::Duration tick = std::chrono::milliseconds(100);  // how often the router looks at its table
  runtime::Duration quiet = std::chrono::seconds(3);        // since the last enqueue, before a flush
  // A failed upload is tried again after `retry_first`, then after twice the last pause, up to `retry_cap`.
  runtime::Duration retry_first = std::chrono::seconds(5);
  runtime::Duration retry_cap = std::chrono::minutes(5);
  HttpLimits http;
};

}  // namespace vorn::sync::relay
