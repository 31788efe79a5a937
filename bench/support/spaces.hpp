#pragma once

// Spaces the benchmarks build: a folder of generated text files, and a space two devices trust
// each other in.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "workspace/workspace_config.hpp"

namespace vorn::bench {

// `files` files of 1-4 KiB of printable text in 1,000 folders (fewer for a small space); the same
// bytes on every run.
inline void make_text_files(const std::filesystem::path& root, long files) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> size(1024, 4096);
  std::uniform_int_distribution<int> letter(' ', '~');
  const long per_folder = std::max(1L, files / 1000);
  std::string text;
  for (long i = 0; i < files; ++i) {
    const std::filesystem::path folder = root / ("folder-" + std::to_string(i / per_folder));
    if (i % per_folder == 0) std::filesystem::create_directories(folder);
    text.resize(static_cast<std::size_t>(size(rng)));
    for (auto& c : text) c = static_cast<char>(letter(rng));
    text.back() = '\n';
    std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"), std::ios::binary) << text;
  }
}

// The space record of a synced space whose one trusted peer is `other`.
inline bool save_shared_space(const std::filesystem::path& space, const std::string& id, const std::string& name,
                              const std::string& other) {
  workspace::WorkspaceConfig config;
  config.id = id;
  config.name = name;
  config.created_at = "1700000000";
  workspace::SyncConfig sc;
  sc.enabled = true;
  sc.trusted_peers = std::vector<std::string>{other};
  config.sync = sc;
  return static_cast<bool>(workspace::WorkspaceConfig::save(space, config));
}

}  // namespace vorn::bench
