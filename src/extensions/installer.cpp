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
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace vorn::extensions {

namespace {

constexpr std::string_view kUnpack = "Failed to unpack the extension: ";

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
  if (code == ZIP_ER_NOZIP) return "invalid Zip archive: Could not find central directory end";
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = std::string("invalid Zip archive: ") + zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

std::expected<Zip, std::string> open_memory(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_text(zip_error_code_zip(&err));
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    std::string text = zip_error_text(zip_error_code_zip(&err));
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  zip_error_fini(&err);
  return Zip(z);
}

// The entry's path below the package root as components, or nothing for an unsafe name. A '\'
// counts as a separator; a name may not climb above the root, be absolute or hold a NUL.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.empty()) return std::nullopt;
  std::string text(name);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.front() == '/') return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens (making it when missing) the folder `parts[0..count)` below `root`, following no link.
std::expected<Fd, std::string> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    Fd next(::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    ::fchmod(next.get(), 0755);
    dir = std::move(next);
  }
  return dir;
}

std::expected<void, std::string> unpack(zip_t* z, const fs::path& staging) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return std::unexpected(std::string(kUnpack) + zip_strerror(z));
  if (static_cast<std::uint64_t>(count) > kMaxPackageEntries) {
    return std::unexpected(std::string(kUnpack) + "the package holds more than " + std::to_string(kMaxPackageEntries) +
                           " entries");
  }
  Fd root(::open(staging.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(std::string(kUnpack) + std::strerror(errno));
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return std::unexpected(std::string(kUnpack) + zip_strerror(z));
    }
    const std::string name = st.name;
    auto parts = safe_components(name);
    if (!parts) return std::unexpected(std::string(kUnpack) + "invalid Zip archive: Invalid file path");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK) {
      return std::unexpected(std::string(kUnpack) + name + " is a symbolic link");
    }
    const bool is_dir = name.back() == '/' || name.back() == '\\';
    if (is_dir || parts->empty()) {
      auto dir = open_dirs(root.get(), *parts, parts->size());
      if (!dir) return std::unexpected(std::string(kUnpack) + dir.error());
      continue;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(std::string(kUnpack) + name + " is encrypted");
    }
    auto dir = open_dirs(root.get(), *parts, parts->size() - 1);
    if (!dir) return std::unexpected(std::string(kUnpack) + dir.error());
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0));
    if (!in) return std::unexpected(std::string(kUnpack) + zip_strerror(z));
    Fd out(::openat(dir->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return std::unexpected(std::string(kUnpack) + std::strerror(errno));
    ::fchmod(out.get(), 0644);
    while (true) {
      const zip_int64_t got = zip_fread(in.get(), buf.data(), buf.size());
      if (got < 0) return std::unexpected(std::string(kUnpack) + zip_file_strerror(in.get()));
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      if (total > kMaxUnpackedBytes) {
        return std::unexpected(std::string(kUnpack) + "the package unpacks to more than 256 MiB");
      }
      const char* p = buf.data();
      std::size_t left = static_cast<std::size_t>(got);
      while (left > 0) {
        const ssize_t w = ::write(out.get(), p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(std::string(kUnpack) + std::strerror(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }
  return {};
}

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
  const fs::path folder = extensions / (".installing-" + platform::uuid_v4());
  if (::mkdir(folder.c_str(), 0755) != 0) {
    return std::unexpected(std::string("Failed to stage the extension: ") + std::strerror(errno));
  }
  StagedPackage staged(folder, "");
  if (auto unpacked = unpack(z, folder); !unpacked) return std::unexpected(unpacked.error());
  auto id = read_package_identity(folder);
  if (!id) return std::unexpected(std::string("Invalid extension package: missing package.json/manifest.json with id/name field"));
  if (!is_valid_extension_id(*id)) {
    return std::unexpected("Invalid extension id " + *id + ": an id may hold only letters, digits, '-' and '_'");
  }
  for (const char* native : {"backend.exe", "backend"}) {
    if (fs::symlink_status(folder / native, ec).type() != fs::file_type::not_found) {
      return std::unexpected(*id + " includes a native program (" + native +
                             "), which Vorn does not run: a native program could reach every file on this computer. "
                             "Ask its author for a version with only a WebAssembly backend.");
    }
  }
  StagedPackage ready(folder, *id);
  staged.release();
  return ready;
}

}  // namespace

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
  auto z = open_memory(package);
  if (!z) return std::nullopt;
  auto read_entry = [&](const char* name) -> std::optional<std::string> {
    const zip_int64_t index = zip_name_locate(z->get(), name, 0);
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    if (zip_stat_index(z->get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || st.size > (1u << 20)) {
      return std::nullopt;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z->get(), static_cast<zip_uint64_t>(index), 0));
    if (!in) return std::nullopt;
    std::string data(static_cast<std::size_t>(st.size), '\0');
    if (zip_fread(in.get(), data.data(), data.size()) != static_cast<zip_int64_t>(data.size())) return std::nullopt;
    return data;
  };
  if (auto text = read_entry("manifest.json")) {
    if (auto id = json_string_member(*text, "id")) return id;
  }
  if (auto text = read_entry("package.json")) {
    if (auto name = json_string_member(*text, "name")) return name;
  }
  return std::nullopt;
}

std::expected<StagedPackage, std::string> stage_extension_archive(std::string_view package,
                                                                  const fs::path& extensions) {
  auto z = open_memory(package);
  if (!z) return std::unexpected("Not an extension archive: " + z.error());
  return stage(z->get(), extensions);
}

std::expected<StagedPackage, std::string> stage_extension_file(const fs::path& archive, const fs::path& extensions) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int code = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!z) {
    ::close(fd);
    return std::unexpected("Not an extension archive: " + zip_error_text(code));
  }
  Zip owned(z);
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
  if (errno != EEXIST && errno != ENOTEMPTY) {
    return std::unexpected("Failed to put " + id + " in place: " + std::strerror(errno));
  }
  if (::renameat2(AT_FDCWD, staged.folder().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected("Failed to put " + id + " in place: " + std::strerror(errno));
  }
  std::error_code ec;
  fs::remove_all(staged.folder(), ec);
  if (ec) {
    staged.release();
    return std::unexpected("Failed to remove the installed copy of " + id + ": " + ec.message());
  }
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
  return swap_extension_into_place(std::move(*staged), extensions);
}

void emit_extension_installed(const EventCallback& emit, std::string_view id) {
  if (!emit) return;
  emit("extension-installed", nlohmann::json(std::string(id)).dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace));
}

std::expected<void, std::string> install_extension(const fs::path& archive_path, const fs::path& extensions,
                                                   const EventCallback& emit) {
  auto id = install_extension_file(archive_path, extensions);
  if (!id) return std::unexpected(id.error());
  emit_extension_installed(emit, *id);
  return {};
}

}  // namespace vorn::extensions
