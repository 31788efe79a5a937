// The Sheets extension's WebAssembly back-end: the sheets engine over the host imports.
#include "guest.hpp"
#include "sheets_backend.hpp"

namespace vorn::guest {

std::string handle_request(const std::vector<std::string>& request) { return sheets_backend::run(request); }

}  // namespace vorn::guest
