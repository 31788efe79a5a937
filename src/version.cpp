#include "version.hpp"

namespace vorn {
const char* version() { return kVersion; }
}  // namespace vorn
