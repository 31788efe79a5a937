#pragma once

// libcurl's process-wide set-up, done once before the first handle is made.

namespace vorn::sync {

void ensure_curl_global_init();

}  // namespace vorn::sync
