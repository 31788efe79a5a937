#pragma once

// Extension packages (zip archives) become installed extension folders: unpacked into a private
// staging folder, checked there, and only then swapped into "<extensions>/<id>".

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::extensions {

namespace fs = std::filesystem;

// A package unpacked into "<extensions>/.installing-<UUID>". Discarding it without a swap
// removes the staging folder.
class StagedPackage {
 public:
  StagedPackage(fs::path folder, std::string id) : folder_(std::move(folder)), id_(std::move(id)) {}
  StagedPackage(StagedPackage&& o) noexcept : folder_(std::move(o.folder_)), id_(std::move(o.id_)) {
    o.folder_.clear();
  }
  StagedPackage& operator=(StagedPackage&&) = delete;
  StagedPackage(const StagedPackage&) = delete;
  ~StagedPackage();

  const fs::path& folder() const { return folder_; }
  const std::string& id() const { return id_; }
  // The staging folder is no longer owned (it was moved into place).
  void release() { folder_.clear(); }

 private:
  fs::path folder_;
  std::string id_;
};

// Steps from reading the archive to the checked staging folder.
std::expected<StagedPackage, std::string> stage_extension_archive(std::string_view package, const fs::path& extensions);
std::expected<StagedPackage, std::string> stage_extension_file(const fs::path& archive, const fs::path& extensions);
// Puts the staged folder at "<extensions>/<id>"; the old copy stays when the swap fails.
std::expected<std::string, std::string> swap_extension_into_place(StagedPackage staged, const fs::path& extensions);

// The built-in mode: the package must be `expected_id`; the copy gets the ".vorn-bundled" marker.
std::expected<void, std::string> install_extension_archive(std::string_view expected_id, std::string_view package,
                                                           const fs::path& extensions);
// Installs the package file at `archive` and answers the installed id.
std::expected<std::string, std::string> install_extension_file(const fs::path& archive, const fs::path& extensions);

// The "id" of manifest.json, else the "name" of package.json, in a folder.
std::optional<std::string> read_package_identity(const fs::path& folder);
// The same, read from a package held in memory without unpacking it.
std::optional<std::string> read_archive_identity(std::string_view package);

// The desktop's events, for callers that forward them ("extension-installed" with a JSON string).
using EventCallback = std::function<void(std::string_view event, std::string_view json_payload)>;
void emit_extension_installed(const EventCallback& emit, std::string_view id);

// The command bodies: install a package file (then "extension-installed"), remove an extension.
std::expected<void, std::string> install_extension(const fs::path& archive_path, const fs::path& extensions,
                                                   const EventCallback& emit);

}  // namespace vorn::extensions
