#pragma once

// The engine's fuel counter added to a module by rewriting its bytes (see fuel_binary.cpp).

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::wasm::detail {

// Writes the module with the fuel import, counters and checks to `out`. False (and `out` empty)
// when the module holds something this rewriter does not handle; the caller then instruments it
// another way.
bool add_fuel_to_binary(std::string_view module, std::uint32_t fuel_per_refill, std::vector<std::uint8_t>& out);

}  // namespace vorn::wasm::detail
