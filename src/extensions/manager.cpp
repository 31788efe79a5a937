#include "extensions/manager.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "util/utf8.hpp"

namespace vorn::extensions {

bool is_valid_extension_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text) {
  const auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return out;
}

bool version_is_newer(std::string_view a, std::string_view b) {
  auto x = parse_version_numbers(a);
  auto y = parse_version_numbers(b);
  if (!x || !y) return false;
  for (std::size_t i = 0; i < x->size() && i < y->size(); ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] > (*y)[i];
  }
  return x->size() > y->size();
}

std::optional<std::string> manifest_version(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> installed_extension_version(const fs::path& folder) {
  auto text = platform::read_file(folder / "manifest.json");
  if (!text) return std::nullopt;
  return manifest_version(*text);
}

std::vector<std::pair<std::string, std::string>> find_installed_version(const std::vector<std::string>& ids,
                                                                         const fs::path& extensions) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : ids) {
    if (auto v = installed_extension_version(extensions / id)) out.emplace_back(id, *v);
  }
  return out;
}

std::expected<void, std::string> uninstall_extension(const fs::path& extensions, std::string_view id) {
  if (!is_valid_extension_id(id)) return std::unexpected("Invalid extension id " + std::string(id));
  const fs::path target = extensions / std::string(id);
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) return {};
  fs::remove_all(target, ec);
  if (ec) return std::unexpected("Failed to uninstall " + std::string(id) + ": " + ec.message());
  return {};
}

}  // namespace vorn::extensions
