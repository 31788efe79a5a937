#pragma once

// The oracle that compares devices of one space after sync went quiet: the bytes of every file
// outside ".vorn", each file's state vector as its CRDT actor holds it, the
// manifest's file paths with their ids, and its deletion records (path and content hash).

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/files.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/crdt_actor.hpp"
#include "workspace/manifest.hpp"

namespace vorn::test {

struct DeviceState {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  std::map<std::string, std::vector<std::uint8_t>> state_vectors;
  std::map<std::string, std::string> manifest_ids;
  std::map<std::string, std::string> deletions;
  // Folders are listed for the tests, not compared: a peer's deletion removes the folders it
  // leaves empty, a local one leaves them.
  bool operator==(const DeviceState& o) const {
    return files == o.files && state_vectors == o.state_vectors && manifest_ids == o.manifest_ids &&
           deletions == o.deletions;
  }
};

inline void read_disk(const std::filesystem::path& root, DeviceState& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path rel = it->path().lexically_relative(root);
    if (*rel.begin() == ".vorn") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (rel == "workspace.json") continue;
    if (it->is_directory(ec)) {
      out.folders.insert(rel.generic_string());
    } else if (auto bytes = platform::read_file(it->path())) {
      out.files[rel.generic_string()] = *bytes;
    }
  }
}

inline asio::awaitable<DeviceState> read_device_state(std::filesystem::path root, sync::SharedManagerState& actors) {
  DeviceState out;
  read_disk(root, out);
  std::vector<std::pair<std::string, sync::CrdtActorSender>> senders;
  {
    auto guard = co_await actors.lock();
    for (const auto& [path, handle] : guard->actors) senders.emplace_back(path, handle.sender());
  }
  for (auto& [path, sender] : senders) {
    auto sv = co_await sync::get_crdt_state_vector(sender, std::nullopt);
    out.state_vectors[path] = sv ? *sv : std::vector<std::uint8_t>{0xEE};
  }
  auto manifest = workspace::SpaceManifest::load(root);
  if (manifest && *manifest) {
    for (const auto& [path, meta] : (*manifest)->files)
      if (!path.ends_with('/')) out.manifest_ids[path] = meta.crdt_id;
    for (const auto& [path, record] : (*manifest)->deleted) out.deletions[path] = record.content_hash;
  }
  co_return out;
}

// A readable account of where two states differ (empty when they are equal).
inline std::string describe_difference(const DeviceState& a, const DeviceState& b) {
  std::ostringstream out;
  auto maps = [&](const char* what, const auto& x, const auto& y) {
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end()) out << what << " only on the first: " << k << "\n";
      else if (it->second != v) out << what << " differs: " << k << "\n";
    }
    for (const auto& [k, v] : y)
      if (!x.contains(k)) out << what << " only on the second: " << k << "\n";
  };
  maps("file", a.files, b.files);
  auto shown = [](const std::string& text) {
    return "\"" + text.substr(0, 200) + (text.size() > 200 ? "...\"" : "\"");
  };
  for (const auto& [k, v] : a.files)
    if (auto it = b.files.find(k); it != b.files.end() && it->second != v)
      out << "  " << k << ": " << shown(v) << " vs " << shown(it->second) << "\n";
  maps("state vector", a.state_vectors, b.state_vectors);
  maps("manifest id", a.manifest_ids, b.manifest_ids);
  maps("deletion", a.deletions, b.deletions);
  return out.str();
}

}  // namespace vorn::test
