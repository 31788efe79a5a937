#pragma once

namespace vorn {

// The version both programs report.
inline constexpr const char* kVersion = "0.94.21";

}  // namespace vorn
