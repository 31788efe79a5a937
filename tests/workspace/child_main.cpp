// When this test program is started with VORN_WS_CHILD set it acts as a helper process for the
// two-process tests and exits before any test runs.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_support.hpp"
#include "workspace/file_ids.hpp"
#include "workspace/manifest.hpp"

namespace {

using vorn::testing::child_arg;

int manifest_add() {
  // args: root, name prefix, count
  std::filesystem::path root = child_arg(0);
  std::string prefix = child_arg(1);
  int count = std::stoi(child_arg(2));
  for (int i = 0; i < count; ++i) {
    auto lock = vorn::workspace::ManifestLock::acquire(root);
    if (!lock) return 2;
    auto m = vorn::workspace::SpaceManifest::load_or_new(root, "S");
    if (!m) return 3;
    vorn::workspace::FileMeta f;
    f.size = static_cast<std::uint64_t>(i);
    f.crdt_id = prefix + std::to_string(i);
    m->files[prefix + std::to_string(i)] = f;
    if (!m->save(root)) return 4;
  }
  return 0;
}

int next_ids() {
  // args: root, count, output file
  std::filesystem::path root = child_arg(0);
  int count = std::stoi(child_arg(1));
  std::ofstream out(child_arg(2));
  for (int i = 0; i < count; ++i) out << vorn::workspace::next_file_id(root) << "\n";
  return out ? 0 : 5;
}

int run_child_if_asked() {
  const char* mode = std::getenv("VORN_WS_CHILD");
  if (!mode) return 0;
  std::string m(mode);
  int rc = 99;
  if (m == "manifest-add") rc = manifest_add();
  else if (m == "next-ids") rc = next_ids();
  std::fflush(nullptr);
  std::_Exit(rc);
}

[[maybe_unused]] const int g_child = run_child_if_asked();

}  // namespace
