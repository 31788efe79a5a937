#pragma once

// The Sheets extension's commands over the sheets engine: "<resource> <verb> <file> [args...]".

#include <string>
#include <vector>

namespace vorn::sheets_backend {

// One request (the resource, then the verb, the file and the verb's arguments); the answer is
// {"status":"ok","data":...} or {"status":"error","message":...,"code":...}.
std::string run(const std::vector<std::string>& request);

}  // namespace vorn::sheets_backend
