/*
 * Seeds the built-in extension table into a directory and discards the seeding result.
 */
#include "extensions/builtin_seed.hpp"

namespace vorn::extensions {

void seed_builtin_extensions(const fs::path& extensions) { (void)seed_extensions(extensions, builtin_extensions()); }

}  // namespace vorn::extensions
