#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sheets/records.hpp"

namespace sheets_test {

// A fresh folder under the temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("vorn-sheets-") + (info ? info->name() : "x") + "-" +
                       std::to_string(::getpid()) + "-" + std::to_string(counter++);
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace sheets_test

namespace vorn::sheets {
// Readable values in test failures.
inline void PrintTo(const CellValue& v, std::ostream* os) {
  *os << cell_value_tag(v.kind);
  if (v.kind == CellValueKind::Number) *os << "(" << v.number << ")";
  else if (v.kind == CellValueKind::Boolean) *os << "(" << (v.boolean ? "true" : "false") << ")";
  else if (v.kind != CellValueKind::Empty) *os << "(\"" << v.text << "\")";
}
}  // namespace vorn::sheets
