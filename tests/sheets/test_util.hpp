#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sheets/records.hpp"
#include "support/test_support.hpp"

namespace sheets_test {

// A fresh folder under the temporary directory, removed at the end of the test.
class TempDir : public vorn::test::TempDir {
 public:
  TempDir() : vorn::test::TempDir("vorn-sheets") {}
  std::string file(const std::string& name) const { return (path() / name).string(); }
};

inline std::string slurp(const std::string& path) { return vorn::test::read_all(path); }
inline void spit(const std::string& path, const std::string& data) { vorn::test::write_all(path, data); }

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
