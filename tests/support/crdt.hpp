/*
 * Gives CRDT tests temporary folders, file writers, document diffs and a way to run Node scripts
 * beside yjs. The folders vanish with the object that made them. Both writers and the script
 * runner go through `put`, which replaces a file but creates no folders, so the target folder must
 * exist first.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "crdt/document.hpp"
#include "paths.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"

namespace vorn::crdt::test {

namespace fs = std::filesystem;

struct TempDir : ::vorn::test::TempDir {
  TempDir() : ::vorn::test::TempDir("vorn-crdt") {}
};

// A space folder with its ".vorn/states" folder.
struct TempSpace : TempDir {
  TempSpace() { (void)paths::ensure_states_dir(path()); }
  fs::path sidecar(std::string_view id) const { return path() / ".vorn" / "states" / (std::string(id) + ".crdt"); }
};

using ::vorn::test::read_all;
inline void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
inline void put_bytes(const fs::path& p, const Bytes& b) {
  // The explicit length keeps zero bytes in the data.
  put(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// What `to` lacks of `from`.
inline Bytes diff_for(const Document& from, const Document& to) {
  // The state vector says what `to` already holds, so the update leaves that out.
  return *from.doc.encode_state_as_update(to.doc.encode_state_vector());
}

// Runs a Node script with the project's npm packages; its standard output, or nullopt when
// Node or the packages are not there.
inline std::optional<std::string> run_node(const std::string& script, const fs::path& dir) {
  // The environment variable wins over the recorded build path.
  const char* src = std::getenv("VORN_SOURCE_DIR");
  fs::path modules = fs::path(src ? src : VORN_SOURCE_DIR) / "tests" / "node" / "node_modules";
  if (!fs::exists(modules / "yjs")) return std::nullopt;
  fs::path js = dir / "script.cjs";
  put(js, script);
  // Standard error joins the output, so a failing script returns its error text.
  std::string cmd = "NODE_PATH='" + modules.string() + "' node '" + js.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // The shell exits with 127 when it cannot find node; pclose reports that as 127 << 8 = 32512.
  if (rc == 127 << 8) return std::nullopt;
  return out;
}

}  // namespace vorn::crdt::test
