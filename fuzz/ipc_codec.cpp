// Feeds arbitrary frame bodies to the control channel's envelope reader. An envelope that reads
// must write back to a text that reads to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec.hpp"

namespace {

bool all_finite(const vorn::core::IpcEnvelope& env) {
  const auto* response = std::get_if<vorn::core::IpcMessage::Response>(&env.message.value);
  if (response == nullptr) return true;
  const auto* stats = std::get_if<vorn::core::CommandResponse::PerfStats>(&response->response.value);
  return stats == nullptr || (std::isfinite(stats->crdt_apply_avg_ms) && std::isfinite(stats->crdt_encode_avg_ms));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::core;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  IpcEnvelope first;
  if (!read_ipc_envelope_text(body, first).ok) return 0;
  // Non-finite averages are written as null, which is not read back.
  if (!all_finite(first)) return 0;
  std::string again;
  write_ipc_envelope_json(first, again);
  IpcEnvelope second;
  if (!read_ipc_envelope_text(again, second).ok || !(second == first)) std::abort();
  std::string third;
  write_ipc_envelope_json(second, third);
  if (third != again) std::abort();
  return 0;
}
