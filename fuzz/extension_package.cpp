// Extension packages: any bytes are read as a zip archive and unpacked into a fresh staging folder,
// which must never leave anything outside it. The folder is removed after each input.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "extensions/package_unpack.hpp"

namespace fs = std::filesystem;

namespace {

fs::path make_root() {
  std::string tmpl = (fs::temp_directory_path() / "vorn-fuzz-pkg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = make_root();
  const fs::path staging = root / "staging";
  std::error_code ec;
  fs::create_directory(staging, ec);
  std::string error;
  auto archive =
      vorn::extensions::open_package_memory(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (archive) {
    (void)vorn::extensions::unpack_package(archive.get(), staging);
    (void)vorn::extensions::read_package_entry(archive.get(), "manifest.json", 1 << 20);
  }
  // Nothing but the staging folder may exist beside it.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != staging) std::abort();
  }
  fs::remove_all(staging, ec);
  return 0;
}
