#include "workspace/own_writes.hpp"

#include <algorithm>

namespace vorn::workspace {

namespace {

std::string normalise(std::string_view text) {
  if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

runtime::broadcast::Sender<OwnWrite> own_writes_channel() {
  // The receiver made with the channel is dropped at once: items sent before anyone subscribes
  // are handed back to the sender and lost.
  static runtime::broadcast::Sender<OwnWrite> sender = [] {
    auto [tx, rx] = runtime::broadcast::channel<OwnWrite>(kOwnWritesCapacity);
    return std::move(tx);
  }();
  return sender;
}

std::optional<std::string> own_write_relative_path(std::string_view space_root, std::string_view path) {
  if (space_root.empty()) return std::nullopt;  // no space: nothing lies beneath it
  std::string root = normalise(space_root);
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string full = normalise(path);
  if (full.size() <= root.size() + 1) return std::nullopt;
  if (full.compare(0, root.size(), root) != 0 || full[root.size()] != '/') return std::nullopt;
  return full.substr(root.size() + 1);
}

}  // namespace vorn::workspace
