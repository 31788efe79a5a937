#pragma once

// The relay's HTTP client over libcurl: plain "http://" and "https://" only, no redirects
// followed, a time limit for the connection and for a transfer that stalls, and a cap on the
// answer's body. The calls block (run them on the blocking pool); one client serves one request
// at a time and keeps its connections for the next.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/wire/relay_format.hpp"

namespace vorn::sync::relay {

using namespace std::chrono_literals;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout = 10s;
  std::chrono::seconds stall = 30s;  // fails after this long without a byte
  std::size_t max_body = std::size_t{256} << 20;
};

struct HttpResponse {
  long status = 0;
  Bytes body;
};

struct HttpFailure {
  // True when the answer's status line and headers came and its body could not be read.
  bool answered = false;
  std::string text;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `read_body` false: only the status is wanted; the body is not kept.
  std::expected<HttpResponse, HttpFailure> get(const std::string& url, const Headers& headers, bool read_body = true);
  // No content type is sent.
  std::expected<HttpResponse, HttpFailure> post(const std::string& url, const Headers& headers, ByteView body);

 private:
  std::expected<HttpResponse, HttpFailure> perform(const std::string& url, const Headers& headers, const ByteView* body,
                                                   bool read_body);
  HttpLimits limits_;
  std::mutex mutex_;
  void* handle_ = nullptr;  // CURL*
};

// "404 Not Found": the status and its standard reason phrase (just the number when it has none).
std::string status_text(long status);

// "larger than 256 MiB" style size for a cap.
std::string size_text(std::size_t bytes);

}  // namespace vorn::sync::relay
