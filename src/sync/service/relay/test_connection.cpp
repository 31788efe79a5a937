/*
 * Probes a relay with one GET on the blocking pool, so the network wait does not hold the
 * coroutine's thread, and turns the outcome into true or an error text.
 */
#include "sync/service/relay/test_connection.hpp"

#include "sync/session/blocking.hpp"

namespace vorn::sync::relay {

std::string relay_health_url(const std::string& url) { return url.ends_with('/') ? url + "health" : url + "/health"; }

asio::awaitable<std::expected<bool, std::string>> test_relay_connection(std::string url, HttpLimits limits) {
  auto job = [limits, probe = relay_health_url(url)]() {
    HttpClient client(limits);
    return client.get(probe, {}, false);
  };
  std::expected<HttpResponse, HttpFailure> not_run = std::unexpected(HttpFailure{false, "the request did not run"});
  auto answer = co_await on_blocking_pool(std::move(job), std::move(not_run));
  if (!answer) co_return std::unexpected("Request failed: " + answer.error().text);
  // A redirect such as 302 ends here too, since the client follows none.
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected("Server returned HTTP " + status_text(answer->status));
  co_return true;
}

}  // namespace vorn::sync::relay
