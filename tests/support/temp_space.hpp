#pragma once

// A space folder ("space", with its ".vorn" folder) in a fresh temporary directory, removed with
// everything in it at the end.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace vorn::test_support {

class TempSpace {
 public:
  TempSpace() : dir_("vorn-watch"), root_(dir_.path() / "space") {
    std::filesystem::create_directories(root_ / ".vorn");
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Writes a file below the root, creating its folders.
  void write(const std::string& relative, std::string_view text) const { test::write_all(root_ / relative, text); }

 private:
  test::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace vorn::test_support
