/*
 * Turns a zip package into an installed extension folder. Both entry routes, from memory and from
 * a file, open the archive and meet in stage(), which unpacks it, reads its id and applies the
 * checks. swap_extension_into_place then renames the result to its final name. Until that point a
 * StagedPackage owns the staging folder, so an early return on the way removes it. The bundled
 * route also checks the id and writes a marker before the swap, while install_extension emits an
 * event after it.
 */
#include "extensions/installer.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/manager.hpp"
#include "extensions/package_unpack.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace vorn::extensions {

namespace {

// Parsing runs without exceptions. Invalid UTF-8, broken JSON, a document that is no object and a
// member that is no string all give nullopt, which lets the identity readers go on to their second
// source.
std::optional<std::string> json_string_member(std::string_view text, const char* key) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Steps from the open archive to the checked staging folder.
std::expected<StagedPackage, std::string> stage(zip_t* z, const fs::path& extensions) {
  std::error_code ec;
  fs::create_directories(extensions, ec);
  if (ec) return std::unexpected("Failed to create the extensions directory: " + ec.message());
  // Staging inside the extensions folder keeps both names on one file system, which the later
  // rename needs.
  const fs::path folder = extensions / (".installing-" + platform::uuid_v4());
  // mkdir fails when the name exists, so the folder is known to be new before a StagedPackage
  // takes charge of deleting it.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    return std::unexpected(std::string("Failed to stage the extension: ") + std::strerror(errno));
  }
  // Ownership starts before unpacking, with the id still empty, so each failure below also clears
  // the partly filled folder.
  StagedPackage staged(folder, "");
  if (auto failed = unpack_package(z, folder)) return std::unexpected(*failed);
  auto id = read_package_identity(folder);
  if (!id)
    return std::unexpected(
        std::string("Invalid extension package: missing package.json/manifest.json with id/name field"));
  // The id becomes a folder name under the extensions folder, so it is checked before any path is
  // built from it.
  if (!is_valid_extension_id(*id)) {
    return std::unexpected("Invalid extension id " + *id + ": an id may hold only letters, digits, '-' and '_'");
  }
  for (const char* native : {"backend.exe", "backend"}) {
    // Anything but a clear "not found" refuses the package: a link or folder with this name does,
    // and so does a failed status check.
    if (fs::symlink_status(folder / native, ec).type() != fs::file_type::not_found) {
      return std::unexpected(*id + " includes a native program (" + native +
                             "), which Vorn does not run: a native program could reach every file on this computer. "
                             "Ask its author for a version with only a WebAssembly backend.");
    }
  }
  // The id is fixed at construction, so a second owner is made. The first must let go at once, or
  // its destructor would delete the folder being returned.
  StagedPackage ready(folder, *id);
  staged.release();
  return ready;
}

}  // namespace

// An empty path means the folder was released or moved to another owner. A removal error is
// dropped, as a destructor has no way to return it.
StagedPackage::~StagedPackage() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::optional<std::string> read_package_identity(const fs::path& folder) {
  if (auto text = platform::read_file(folder / "manifest.json")) {
    if (auto id = json_string_member(*text, "id")) return id;
  }
  if (auto text = platform::read_file(folder / "package.json")) {
    if (auto name = json_string_member(*text, "name")) return name;
  }
  return std::nullopt;
}

std::optional<std::string> read_archive_identity(std::string_view package) {
  std::string error;
  auto z = open_package_memory(package, error);
  if (!z) return std::nullopt;
  // Follows the order of read_package_identity: a manifest without a string "id" falls through to
  // package.json.
  if (auto text = read_package_entry(z.get(), "manifest.json", 1u << 20)) {
    if (auto id = json_string_member(*text, "id")) return id;
  }
  if (auto text = read_package_entry(z.get(), "package.json", 1u << 20)) {
    if (auto name = json_string_member(*text, "name")) return name;
  }
  return std::nullopt;
}

std::expected<StagedPackage, std::string> stage_extension_archive(std::string_view package,
                                                                  const fs::path& extensions) {
  std::string error;
  auto z = open_package_memory(package, error);
  if (!z) return std::unexpected("Not an extension archive: " + error);
  return stage(z.get(), extensions);
}

std::expected<StagedPackage, std::string> stage_extension_file(const fs::path& archive, const fs::path& extensions) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int code = 0;
  // On success libzip takes over the descriptor; on failure it still belongs to this function and
  // is closed here.
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!z) {
    ::close(fd);
    return std::unexpected("Not an extension archive: " + zip_error_text(code));
  }
  ZipArchive owned(z);
  return stage(z, extensions);
}

std::expected<std::string, std::string> swap_extension_into_place(StagedPackage staged, const fs::path& extensions) {
  const std::string id = staged.id();
  const fs::path target = extensions / id;
  // Exchange the two folders when an installed copy exists, so a failure keeps it in place; the
  // old copy then sits in the staging folder and goes with it.
  if (::renameat2(AT_FDCWD, staged.folder().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    staged.release();
    return id;
  }
  // RENAME_NOREPLACE reports an occupied target with an error instead of touching it. Only that
  // case goes on to the exchange; other errors return, and `staged` removes the new copy.
  if (errno != EEXIST && errno != ENOTEMPTY) {
    return std::unexpected("Failed to put " + id + " in place: " + std::strerror(errno));
  }
  // The exchange is one step, so the id names a complete folder throughout. Afterwards
  // staged.folder() holds the old copy, which is why it is deleted next.
  if (::renameat2(AT_FDCWD, staged.folder().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected("Failed to put " + id + " in place: " + std::strerror(errno));
  }
  std::error_code ec;
  fs::remove_all(staged.folder(), ec);
  if (ec) {
    staged.release();
    return std::unexpected("Failed to remove the installed copy of " + id + ": " + ec.message());
  }
  // The staging folder is already gone, so releasing it spares the destructor a second removal.
  staged.release();
  return id;
}

std::expected<void, std::string> install_extension_archive(std::string_view expected_id, std::string_view package,
                                                           const fs::path& extensions) {
  auto staged = stage_extension_archive(package, extensions);
  if (!staged) return std::unexpected(staged.error());
  if (staged->id() != expected_id) {
    return std::unexpected("the archive bundled as " + std::string(expected_id) + " is " + staged->id());
  }
  // The marker is written while the copy is still staged, so the folder appears under its id with
  // the marker already in it. Seeding relies on this to recognise its own copies.
  if (auto marked = platform::atomic_write(staged->folder() / std::string(kBundledMarker), kVersion); !marked) {
    return std::unexpected("Failed to mark " + staged->id() + " as bundled: " + marked.error());
  }
  auto swapped = swap_extension_into_place(std::move(*staged), extensions);
  if (!swapped) return std::unexpected(swapped.error());
  return {};
}

std::expected<std::string, std::string> install_extension_file(const fs::path& archive, const fs::path& extensions) {
  auto staged = stage_extension_file(archive, extensions);
  if (!staged) return std::unexpected(staged.error());
  // No marker is written on this route, so seeding treats the copy as the user's own.
  return swap_extension_into_place(std::move(*staged), extensions);
}

void emit_extension_installed(const EventCallback& emit, std::string_view id) {
  if (!emit) return;
  // The payload is a JSON string, quotes included. The replace handler substitutes invalid UTF-8,
  // where the default one would throw.
  emit("extension-installed",
       nlohmann::json(std::string(id)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<void, std::string> install_extension(const fs::path& archive_path, const fs::path& extensions,
                                                   const EventCallback& emit) {
  auto id = install_extension_file(archive_path, extensions);
  // A failed install returns before the event, so listeners hear only of extensions that are in
  // place.
  if (!id) return std::unexpected(id.error());
  emit_extension_installed(emit, *id);
  return {};
}

}  // namespace vorn::extensions
