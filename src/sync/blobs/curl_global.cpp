/*
 * Runs libcurl's global set-up once per process; concurrent callers wait for it.
 */
#include "sync/blobs/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vorn::sync {

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace vorn::sync
