#pragma once

// Whether something answering as a relay is reachable at an address: one GET of its "/health".

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/service/relay/http.hpp"

namespace vorn::sync::relay {

// The probe address: `url` + "health" when it ends with "/", else `url` + "/health".
std::string relay_health_url(const std::string& url);

// True for a 2xx answer; otherwise "Request failed: <client error>" or "Server returned HTTP
// <status> <reason>". The answer's body is not read.
asio::awaitable<std::expected<bool, std::string>> test_relay_connection(std::string url, HttpLimits limits = {});

}  // namespace vorn::sync::relay
