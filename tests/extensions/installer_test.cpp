// Installing packages: unpacking into staging, the refusals, the swap and the built-in mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "extensions/installer.hpp"
#include "extensions/manager.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"
#include "version.hpp"

namespace vorn::extensions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::write_all;

// Gives each test its own folder tree. The extensions folder is only named here, not created, so a
// test's first install starts without one, and it lies two levels down so that an entry climbing
// out of it still lands inside the temporary folder.
struct Packages {
  test::TempDir dir{"vorn-pkg"};
  fs::path extensions = dir.path() / "data/extensions";
  // Runs on across calls to make_all, so a later call in the same test does not overwrite earlier
  // packages.
  int count = 0;

  // Packages made by Python's zipfile, one per list of entries (see make_package.py), in one run.
  std::vector<fs::path> make_all(const std::vector<json>& packages) {
    // Starts as an object so that an empty list of packages is written as {} and not as null. Each
    // key is the path of a package to make, each value its entries.
    json layout = json::object();
    std::vector<fs::path> out;
    for (const auto& entries : packages) {
      out.push_back(dir.path() / ("pkg" + std::to_string(count++) + ".vne"));
      layout[out.back().string()] = entries;
    }
    // The count has already moved on here: a first call with two packages writes pkg0.vne,
    // pkg1.vne and then layout2.json.
    const fs::path layout_path = dir.path() / ("layout" + std::to_string(count) + ".json");
    write_all(layout_path, layout.dump());
    const std::string cmd =
        std::string("python3 ") + VORN_SOURCE_DIR + "/tests/extensions/make_package.py '" + layout_path.string() + "'";
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  // The inner object is dumped to text because an entry's "data" is the file's content:
  // manifest("demo") holds the string {"id":"demo","version":"1.0"}.
  static json manifest(const std::string& id, const std::string& version = "1.0") {
    return {{"name", "manifest.json"}, {"data", json{{"id", id}, {"version", version}}.dump()}};
  }
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    // With an error code the iterator does not throw when the extensions folder is missing; it
    // equals the end iterator, and the list stays empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(extensions, ec)) {
      if (e.path().filename().string().starts_with(".installing-")) out.push_back(e.path().filename());
    }
    return out;
  }
};

// The first two packages share the id "demo", so the second install is a replacement. The other
// two have ids of their own and test only where the id is read from.
TEST(ExtensionInstaller, InstallsAndReplacesACopy) {
  Packages p;
  auto pkgs = p.make_all({
      json::array({Packages::manifest("demo"),
                   {{"name", "ui/"}},
                   {{"name", "ui/demo.js"}, {"data", "1"}},
                   {{"name", "old.txt"}, {"data", "old"}}}),
      json::array({Packages::manifest("demo", "2.0"), {{"name", "ui\\demo.js"}, {"data", "2"}}}),
      json::array({{{"name", "package.json"}, {"data", R"({"name":"demo2"})"}}}),
      json::array({{{"name", "package.json"}, {"data", R"({"name":"other"})"}}, Packages::manifest("demo3")}),
  });
  std::vector<std::string> events;
  auto emit = [&](std::string_view e, std::string_view payload) {
    events.push_back(std::string(e) + " " + std::string(payload));
  };
  // The payload is a JSON string, which is why the expected event carries quotes around the id.
  ASSERT_TRUE(install_extension(pkgs[0], p.extensions, emit));
  EXPECT_EQ(events, std::vector<std::string>{"extension-installed \"demo\""});
  EXPECT_EQ(read_all(p.extensions / "demo/ui/demo.js"), "1");
  struct stat st {};
  ASSERT_EQ(::stat((p.extensions / "demo/ui/demo.js").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: files are to end up as 0644 and
  // folders as 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((p.extensions / "demo/ui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A '\\' in an entry name is a separator; the old copy goes as a whole.
  EXPECT_EQ(install_extension_file(pkgs[1], p.extensions), "demo");
  EXPECT_EQ(read_all(p.extensions / "demo/ui/demo.js"), "2");
  EXPECT_FALSE(fs::exists(p.extensions / "demo/old.txt"));
  // Read back from the installed folder, so it shows that the new manifest arrived along with the
  // new files.
  EXPECT_EQ(installed_extension_version(p.extensions / "demo"), "2.0");
  EXPECT_TRUE(p.staging_left().empty());

  // package.json's "name" stands in for a missing manifest; manifest.json wins when both exist.
  EXPECT_EQ(install_extension_file(pkgs[2], p.extensions), "demo2");
  // The id is taken from package.json as it is; no manifest is written in its place.
  EXPECT_FALSE(fs::exists(p.extensions / "demo2/manifest.json"));
  EXPECT_EQ(install_extension_file(pkgs[3], p.extensions), "demo3");
}

// Most refused packages carry the id "demo", which is already installed with a.txt. If a refusal
// came only after the swap had begun, that file would be gone.
TEST(ExtensionInstaller, RefusedPackagesLeaveEverythingAsItWas) {
  Packages p;
  const std::string unsafe = "Failed to unpack the extension: invalid Zip archive: Invalid file path";
  // Begins with the closing parenthesis, because each case opens it and puts the name of the
  // offending entry in front: "(backend" or "(backend.exe".
  const std::string native_tail =
      "), which Vorn does not run: a native program could reach every file on this computer. Ask its author for a "
      "version with only a WebAssembly backend.";
  struct Case {
    json entries;
    std::string error;
  };
  // Paths are judged after backslashes become slashes: "a\..\..\x" goes down one level and up two,
  // so it ends above the root. The "zeros" entry of 300 << 20 bytes is 300 MiB, over the limit of
  // 256. A manifest in a subfolder does not count, nor does an id that is a number.
  const std::vector<Case> cases = {
      {json::array({Packages::manifest("demo"), {{"name", "../evil"}, {"data", "x"}}}), unsafe},
      {json::array({Packages::manifest("demo"), {{"name", "/abs"}, {"data", "x"}}}), unsafe},
      {json::array({Packages::manifest("demo"), {{"name", "a\\..\\..\\x"}, {"data", "x"}}}), unsafe},
      {json::array(
           {Packages::manifest("demo"), {{"name", "l"}, {"link", "../../.."}}, {{"name", "l/evil"}, {"data", "x"}}}),
       "Failed to unpack the extension: l is a symbolic link"},
      {json::array({Packages::manifest("demo"), {{"name", "big"}, {"zeros", 300 << 20}}}),
       "Failed to unpack the extension: the package unpacks to more than 256 MiB"},
      {json::array({Packages::manifest("demo"), {{"name", "backend/"}}}),
       "demo includes a native program (backend" + native_tail},
      {json::array({Packages::manifest("demo"), {{"name", "backend.exe"}, {"data", "MZ"}}}),
       "demo includes a native program (backend.exe" + native_tail},
      {json::array({{{"name", "manifest.json"}, {"data", R"({"id":7})"}}}),
       "Invalid extension package: missing package.json/manifest.json with id/name field"},
      {json::array({Packages::manifest("a.b")}),
       "Invalid extension id a.b: an id may hold only letters, digits, '-' and '_'"},
      {json::array({{{"name", "inner/manifest.json"}, {"data", R"({"id":"demo"})"}}}),
       "Invalid extension package: missing package.json/manifest.json with id/name field"},
  };
  // Two packages that install come first, so the package for cases[i] is pkgs[i + 2]. Adding
  // another in front means changing that offset.
  std::vector<json> layouts{json::array({Packages::manifest("demo"), {{"name", "a.txt"}, {"data", "A"}}}),
                            json::array({Packages::manifest("tool"), {{"name", "bin/backend.exe"}, {"data", "x"}}})};
  for (const auto& c : cases) layouts.push_back(c.entries);
  auto pkgs = p.make_all(layouts);
  ASSERT_TRUE(install_extension_file(pkgs[0], p.extensions));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(install_extension_file(pkgs[i + 2], p.extensions), std::unexpected(cases[i].error))
        << cases[i].entries.dump();
    EXPECT_TRUE(p.staging_left().empty());
    EXPECT_EQ(read_all(p.extensions / "demo/a.txt"), "A");
    // The link "l" points three levels up. From a staging folder inside data/extensions that is
    // the temporary folder itself, so following it would have created "evil" here.
    EXPECT_FALSE(fs::exists(p.dir.path() / "evil"));
    EXPECT_FALSE(fs::exists(p.dir.path() / "data/evil"));
  }
  // "bin/backend.exe" is not at the root and is no native backend.
  EXPECT_TRUE(install_extension_file(pkgs[1], p.extensions));

  // The two failures before unpacking differ: a file that can be read but is no Zip names the
  // archive, while a missing file gives only the system's text.
  write_all(p.dir.path() / "text.vne", "just text");
  EXPECT_EQ(install_extension_file(p.dir.path() / "text.vne", p.extensions),
            std::unexpected(
                std::string("Not an extension archive: invalid Zip archive: Could not find central directory end")));
  EXPECT_EQ(install_extension_file(p.dir.path() / "missing.vne", p.extensions),
            std::unexpected(std::string("No such file or directory")));
  EXPECT_TRUE(p.staging_left().empty());
}

// The built-in mode takes the archive as bytes in memory together with the id it is expected to
// have.
TEST(ExtensionInstaller, BuiltInModeAndUninstall) {
  Packages p;
  const std::string bytes = read_all(p.make_all({json::array({Packages::manifest("vorn--sheets")})})[0]);
  EXPECT_EQ(read_archive_identity(bytes), "vorn--sheets");
  ASSERT_TRUE(install_extension_archive("vorn--sheets", bytes, p.extensions));
  // The marker holds the program's version, which records the version the bundled copy was
  // installed by.
  EXPECT_EQ(read_all(p.extensions / "vorn--sheets/.vorn-bundled"), kVersion);
  // The expected id must match the one inside the archive. On a mismatch neither the folder of the
  // expected id nor a staging folder remains.
  EXPECT_EQ(install_extension_archive("vorn--tavlo", bytes, p.extensions),
            std::unexpected(std::string("the archive bundled as vorn--tavlo is vorn--sheets")));
  EXPECT_FALSE(fs::exists(p.extensions / "vorn--tavlo"));
  EXPECT_TRUE(p.staging_left().empty());

  // Removing an id that is not installed counts as success, but a malformed id is an error: "a/b"
  // would name a path further down and not an extension's folder.
  EXPECT_TRUE(uninstall_extension(p.extensions, "not-installed"));
  EXPECT_EQ(uninstall_extension(p.extensions, "a/b"), std::unexpected(std::string("Invalid extension id a/b")));
  EXPECT_TRUE(uninstall_extension(p.extensions, "vorn--sheets"));
  EXPECT_FALSE(fs::exists(p.extensions / "vorn--sheets"));
}

}  // namespace
}  // namespace vorn::extensions
