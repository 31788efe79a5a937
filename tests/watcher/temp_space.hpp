#pragma once

// A space folder in a fresh temporary directory, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::test_support {

class TempSpace {
 public:
  TempSpace() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "vorn-watch-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    root_ = dir_ / "space";
    fs::create_directories(root_ / ".vorn");
  }
  ~TempSpace() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempSpace(const TempSpace&) = delete;
  TempSpace& operator=(const TempSpace&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Writes a file below the root, creating its folders.
  void write(const std::string& relative, std::string_view text) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path root_;
};

}  // namespace vorn::test_support
