#pragma once

// The embedded front-end: every file of the built front-end under its exact request path, and the
// digests the content security policy admits (one per script file for every page, and those of
// each page's inline scripts for that page alone).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::desktop {

struct Asset {
  std::string_view mime;
  std::string_view bytes;
};

struct AssetTable {
  std::map<std::string, Asset, std::less<>> files;
  std::vector<std::string> global_digests;
  std::map<std::string, std::vector<std::string>, std::less<>> page_digests;

  const Asset* find(std::string_view path) const {
    auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
  }
};

const AssetTable& embedded_assets();
// The program icons ("/32x32.png", "/128x128.png").
const AssetTable& embedded_icons();

}  // namespace vorn::desktop
