// When this test program is started with VORN_WS_CHILD set it acts as a helper process for the
// two-process tests and exits before any test runs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

int manifest_first_save() {
  // args: root, entry count, ready file (written once the manifest is built), go file (the save
  // starts once it exists)
  std::filesystem::path root = child_arg(0);
  int count = std::stoi(child_arg(1));
  vorn::workspace::SpaceManifest m;
  m.space_id = "S";
  char name[32];
  for (int i = 0; i < count; ++i) {
    vorn::workspace::FileMeta f;
    f.size = static_cast<std::uint64_t>(i);
    f.updated_at = 1'700'000'000;
    f.crdt_id = vorn::workspace::format_file_id("3f9a1c2e", static_cast<std::uint64_t>(i));
    std::snprintf(name, sizeof name, "n/%07d.md", i);  // ascending, so each insert lands at the end
    m.files.emplace_hint(m.files.end(), name, std::move(f));
  }
  { std::ofstream(child_arg(2)) << "ready"; }
  const std::filesystem::path go = child_arg(3);
  for (int i = 0; !std::filesystem::exists(go); ++i) {
    if (i == 120'000) return 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return m.save(root) ? 0 : 4;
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
  else if (m == "manifest-first-save") rc = manifest_first_save();
  std::fflush(nullptr);
  std::_Exit(rc);
}

[[maybe_unused]] const int g_child = run_child_if_asked();

}  // namespace
