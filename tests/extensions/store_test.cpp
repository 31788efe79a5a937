// The Store client and the console's `ext` commands against a local Store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "extensions/installer.hpp"
#include "extensions/manager.hpp"
#include "extensions/store.hpp"
#include "extensions/store_commands.hpp"
#include "extensions/store_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace vorn::extensions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::write_all;

// Gives the fingerprint of a package as hex text, the form that entry() puts in the catalogue's
// sha256 field.
std::string sha(std::string_view bytes) {
  auto d = util::sha256(bytes);
  return util::to_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

// Packages by Python's zipfile, one per (id, version) manifest.
std::vector<std::string> make_packages(const fs::path& dir,
                                       const std::vector<std::pair<std::string, std::string>>& layouts) {
  json layout = json::object();
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    paths.push_back(dir / ("p" + std::to_string(i) + ".zip"));
    // The layout maps each archive path to its members. Paths are numbered by position, so two
    // packages with the same id, such as demo 1.2 and demo 1.2.0, get separate files p0.zip and
    // p1.zip.
    layout[paths.back().string()] = json::array(
        {{{"name", "manifest.json"}, {"data", json{{"id", layouts[i].first}, {"version", layouts[i].second}}.dump()}}});
  }
  write_all(dir / "layout.json", layout.dump());
  const std::string cmd = std::string("python3 ") + VORN_SOURCE_DIR + "/tests/extensions/make_package.py '" +
                          (dir / "layout.json").string() + "'";
  // An ASSERT macro needs a void function, so a failing script is only recorded here and the reads
  // below still run.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(read_all(p));
  return out;
}

// Builds one catalogue record. The url may be a path on the Store or a full address, and without a
// sha256 the field is left out rather than set to null. Every record shares the tag "sheets" and
// has its id in the description, which is what the search test matches on.
json entry(const std::string& id, const std::string& version, const std::string& url,
           std::optional<std::string> sha256) {
  json e = {{"id", id},           {"name", id + " name"}, {"description", "About " + id},
            {"version", version}, {"download_url", url},  {"tags", json::array({"sheets"})}};
  if (sha256) e["sha256"] = *sha256;
  return e;
}

// Covers how addresses are normalised, the order in which Stores are asked, and how a download
// path is joined to a Store address.
TEST(StoreClient, Addresses) {
  // Outer blanks and the trailing slash go, and a missing scheme becomes http. In the next case
  // both trailing slashes go but the path /x stays.
  EXPECT_EQ(validate_store_address(" 127.0.0.1:4000/ "), "http://127.0.0.1:4000");
  EXPECT_EQ(validate_store_address("https://s.example/x//"), "https://s.example/x");
  EXPECT_EQ(validate_store_address(""), std::unexpected(std::string("A Store address cannot be empty")));
  EXPECT_EQ(validate_store_address("ftp://x"),
            std::unexpected(std::string("\"ftp://x\" is not an http or https address")));
  // The scheme is matched by case, so capital HTTP is refused like ftp.
  EXPECT_EQ(validate_store_address("HTTP://x"),
            std::unexpected(std::string("\"HTTP://x\" is not an http or https address")));
  EXPECT_EQ(validate_store_address("http:///path"),
            std::unexpected(std::string("\"http:///path\" has no host to ask")));
  // With no scheme the text is taken as a host, and one with a blank inside is reported as no
  // host.
  EXPECT_EQ(validate_store_address("a b"), std::unexpected(std::string("\"a b\" has no host to ask")));

  test::TempDir dir("vorn-store");
  StoreSettings settings;
  settings.default_endpoint = "https://public.example";
  // Without an override the local development Store is asked only when the settings name it.
  EXPECT_EQ(store_addresses(dir.path(), settings), std::vector<std::string>{"https://public.example"});
  settings.dev_address = "http://127.0.0.1:3000";
  EXPECT_EQ(store_addresses(dir.path(), settings),
            (std::vector<std::string>{"http://127.0.0.1:3000", "https://public.example"}));
  // The file takes the place of dev_address, not of the default endpoint, which stays second. Its
  // text is normalised like any other address.
  write_all(dir.path() / ".vorn-store-address", "  127.0.0.1:4000/ ");
  EXPECT_EQ(store_addresses(dir.path(), settings),
            (std::vector<std::string>{"http://127.0.0.1:4000", "https://public.example"}));
  // An unusable address in the file reads as no override instead of an error.
  write_all(dir.path() / ".vorn-store-address", "ftp://x");
  EXPECT_EQ(read_store_address_override(dir.path()), std::nullopt);

  // The base's trailing slash and the path's leading slash become one; a full address ignores the
  // base.
  EXPECT_EQ(resolve_store_url("http://127.0.0.1:3000/", "/files/x.vne"), "http://127.0.0.1:3000/files/x.vne");
  EXPECT_EQ(resolve_store_url("http://a", "https://b/x"), "https://b/x");
}

// A catalogue record may be an object or an array. The array's values follow the key order of the
// JSON written below: id, name, description, version, downloads, rating, download_url, category,
// iconUrl, tags, sha256.
TEST(StoreClient, CatalogueRecords) {
  auto ok = parse_store_catalogue(
      R"([{"id":"a","name":"A","description":"d","version":"1","download_url":"/f"},
          ["b","B","d","2",7,4.5,"/g",null,"/i.png",["t"],"AB"]])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // The object record leaves these fields out, and they fall back to zero and empty.
  EXPECT_EQ((*ok)[0].downloads, 0u);
  EXPECT_EQ((*ok)[0].rating, 0.0f);
  EXPECT_TRUE((*ok)[0].tags.empty());
  EXPECT_EQ((*ok)[1].icon_url, "/i.png");
  EXPECT_EQ((*ok)[1].sha256, "AB");
  EXPECT_EQ(
      store_entry_json((*ok)[1], -1),
      R"({"id":"b","name":"B","description":"d","version":"2","downloads":7,"rating":4.5,"download_url":"/g","category":null,"iconUrl":"/i.png","tags":["t"],"sha256":"AB"})");
  EXPECT_EQ(format_rating(4.0f), "4");
  // As a float 4.1 is really about 4.0999999, so the shortest text that stands for it is expected,
  // not all its digits.
  EXPECT_EQ(format_rating(4.1f), "4.1");
  // In order: no description, a download count of 2^32 that is one past the 32-bit range, null for
  // downloads, null for tags, and an object where the array should be. Downloads and tags may be
  // absent, but not null.
  for (const char* bad :
       {R"([{"id":"a","name":"A","version":"1","download_url":"/f"}])",
        R"([{"id":"a","name":"A","description":"d","version":"1","download_url":"/f","downloads":4294967296}])",
        R"([{"id":"a","name":"A","description":"d","version":"1","download_url":"/f","downloads":null}])",
        R"([{"id":"a","name":"A","description":"d","version":"1","download_url":"/f","tags":null}])",
        R"({"id":"a"})"}) {
    EXPECT_FALSE(parse_store_catalogue(bad)) << bad;
  }
}

// Runs `ext` commands in a temporary folder with both output streams captured. The install
// callback installs directly into the extensions folder and notes each archive path, so a test can
// tell a refused download from a failed install.
struct Console {
  test::TempDir dir{"vorn-extcmd"};
  // Built from dir, so dir must stay declared above it. The constructor creates only the temp
  // folder, which lets a test take a missing extensions folder as proof that nothing was
  // installed.
  fs::path extensions = dir.path() / "data/extensions";
  fs::path temp = dir.path() / "tmp";
  std::ostringstream out, err;
  std::vector<std::string> sent;  // archive paths handed to the install request
  ExtEnvironment env;

  explicit Console(const std::string& api_url, OutputForm form = OutputForm::Text) {
    fs::create_directories(temp);
    env.extensions = extensions;
    env.form = form;
    env.out = &out;
    env.err = &err;
    env.api_url = api_url;
    env.temp_folder = temp;
    env.settings.default_endpoint = "http://127.0.0.1:9";
    // What the executor does with InstallExtension.
    env.install = [this](const std::string& path) -> std::expected<std::string, std::string> {
      // Noted before the install is tried, so an empty list means that no request was made at all.
      sent.push_back(path);
      auto id = install_extension_file(path, extensions);
      if (!id) return std::unexpected(id.error());
      return "Extension '" + *id + "' installed successfully.";
    };
  }
  // Clears both streams first, so each expectation sees the output of the last command alone. The
  // environment is passed anew each time, and a test may change env between runs.
  std::expected<void, std::string> run(ExtAction action, std::optional<std::string> arg = std::nullopt) {
    out.str("");
    err.str("");
    return ext_command(ExtSubcommand{action, std::move(arg)}, env);
  }
  bool temp_empty() const { return fs::is_empty(temp); }
};

// Walks one extension through its whole life against a single Console. The steps depend on each
// other: the update needs the 1.2 installed before it, and the file install runs over the updated
// 1.2.0.
TEST(ExtCommands, SearchInfoInstallUpdateAndInstallFile) {
  test::StoreFixture store;
  test::TempDir work("vorn-pkgs");
  auto pkgs = make_packages(work.path(), {{"demo", "1.2"}, {"demo", "1.2.0"}});
  store.put_file("demo-1.2.vne", pkgs[0]);
  store.put_file("demo-1.2.0.vne", pkgs[1]);
  // The blanks around the fingerprint must not stop it from matching. The record "other" points to
  // a file that is not served, which is harmless because it is only searched for.
  json cat = json::array({entry("demo", "1.2", "/files/demo-1.2.vne", " " + sha(pkgs[0]) + " "),
                          entry("other", "1.0", "/files/none.vne", std::nullopt)});
  cat[0]["rating"] = 4.5;
  cat[0]["downloads"] = 12;
  store.set_catalogue(cat.dump());

  Console c(store.address());
  // Matches both records through the tag "sheets", so case does not count and part of a tag is
  // enough.
  ASSERT_TRUE(c.run(ExtAction::Search, "SHEET"));
  EXPECT_THAT(c.out.str(), testing::StartsWith("Found 2 extensions:\n\n- demo name (demo v1.2)\n  About demo\n"
                                               "  Downloads: 12 | Rating: 4.5\n\n"));
  ASSERT_TRUE(c.run(ExtAction::Search, "about other"));
  EXPECT_THAT(c.out.str(), testing::StartsWith("Found 1 extensions:"));
  ASSERT_TRUE(c.run(ExtAction::Search, "zzz"));
  EXPECT_EQ(c.out.str(), "No extensions found.\n");

  ASSERT_TRUE(c.run(ExtAction::Info, "demo"));
  EXPECT_EQ(c.out.str(),
            "Extension: demo name (demo)\nVersion: 1.2\nDescription: About demo\nDownloads: 12\n"
            "Rating: 4.5\nURL: " +
                store.address() + "/files/demo-1.2.vne\n");
  // An unknown id is not a failure of the command: run() succeeds and the message goes to err. In
  // JSON form, further down, it goes to out as an object.
  ASSERT_TRUE(c.run(ExtAction::Info, "nope"));
  EXPECT_EQ(c.err.str(), "Error: Extension 'nope' not found\n");
  ASSERT_TRUE(c.run(ExtAction::List));
  EXPECT_EQ(c.out.str(), "No local extensions installed.\n");

  ASSERT_TRUE(c.run(ExtAction::Install, "demo"));
  EXPECT_EQ(c.out.str(), "Downloading 'demo name' (v1.2) from " + store.address() +
                             "...\nInstalling...\nSuccessfully installed 'demo name' v1.2!\n");
  EXPECT_EQ(installed_extension_version(c.extensions / "demo"), "1.2");
  ASSERT_EQ(c.sent.size(), 1u);
  // The archive is downloaded to a name with six varying characters, and the temp folder must be
  // empty again once the install is over.
  EXPECT_THAT(fs::path(c.sent[0]).filename().string(), testing::MatchesRegex("vorn-demo-......\\.vne"));
  EXPECT_TRUE(c.temp_empty());

  ASSERT_TRUE(c.run(ExtAction::Update));
  EXPECT_EQ(c.out.str(), "Everything is up to date.\n");
  // 1.2.0 counts as an update to the installed 1.2, though the two differ only by a final zero.
  // The download address is a full one this time, not a path.
  cat[0]["version"] = "1.2.0";
  cat[0]["download_url"] = store.address() + "/files/demo-1.2.0.vne";
  cat[0]["sha256"] = sha(pkgs[1]);
  store.set_catalogue(cat.dump());
  // From here on out holds only JSON, without the "Downloading" and "Installing" lines of the text
  // form.
  c.env.form = OutputForm::Json;
  ASSERT_TRUE(c.run(ExtAction::Update, "demo"));
  EXPECT_EQ(c.out.str(), R"({"status":"success","message":"Installed demo 1.2.0"})"
                         "\n");
  EXPECT_EQ(installed_extension_version(c.extensions / "demo"), "1.2.0");
  ASSERT_TRUE(c.run(ExtAction::List));
  EXPECT_EQ(c.out.str(), "[\n  \"demo\"\n]\n");
  ASSERT_TRUE(c.run(ExtAction::Info, "nope"));
  EXPECT_EQ(c.out.str(), R"({"error":"Extension not found"})"
                         "\n");

  // This package is 1.2 while 1.2.0 is installed, and installing from a file accepts it. The text
  // printed is what the install callback returned.
  write_all(work.path() / "file.vne", pkgs[0]);
  c.env.form = OutputForm::Text;
  ASSERT_TRUE(c.run(ExtAction::InstallFile, (work.path() / "file.vne").string()));
  EXPECT_EQ(c.out.str(), "Extension 'demo' installed successfully.\n");
  EXPECT_EQ(c.run(ExtAction::InstallFile, "missing.vne"), std::unexpected(std::string("No such file or directory")));
  ASSERT_TRUE(uninstall_extension(c.extensions, "demo"));
  EXPECT_FALSE(fs::exists(c.extensions / "demo"));

  // Without a callback both kinds of install report the missing transport. x.vne does not exist
  // either, yet that is not the error given, and Install leaves no archive in the temp folder.
  c.env.install = nullptr;
  EXPECT_EQ(c.run(ExtAction::InstallFile, "x.vne"), std::unexpected(std::string(kTransportMissing)));
  EXPECT_EQ(c.run(ExtAction::Install, "demo"), std::unexpected(std::string(kTransportMissing)));
  EXPECT_TRUE(c.temp_empty());
}

// Each case must fail with its exact error and leave no trace: no extensions folder, no install
// request and no temporary file.
TEST(ExtCommands, RefusedDownloadsInstallNothing) {
  test::StoreFixture store;
  test::TempDir work("vorn-pkgs");
  auto pkgs = make_packages(work.path(), {{"demo", "1.0"}, {"imposter", "1.0"}});
  store.put_file("demo.vne", pkgs[0]);
  store.put_file("imposter.vne", pkgs[1]);
  const std::string addr = store.address();
  struct Case {
    json entry;
    std::string error;
  };
  const std::string mismatch = "the package for demo does not match the Store's fingerprint; nothing was installed";
  // A wrong fingerprint and an absent one give the same error. The imposter's fingerprint matches
  // its own bytes, so that case gets as far as comparing the package's id with the one asked for.
  // The last three have no fingerprint either but report the download error, so the download comes
  // before the fingerprint check.
  const std::vector<Case> cases = {
      {entry("demo", "1.0", "/files/demo.vne", std::string(64, '0')), mismatch},
      {entry("demo", "1.0", "/files/demo.vne", std::nullopt), mismatch},
      {entry("demo", "1.0", "/files/imposter.vne", sha(pkgs[1])),
       "the Store's package for demo is imposter; nothing was installed"},
      {entry("demo", "1.0", "/redirect-file", std::nullopt),
       "could not download demo name: refused a redirect to file:///etc/passwd: only http and https are followed"},
      {entry("demo", "1.0", "/files/missing.vne", std::nullopt), "could not download demo name: HTTP 404 Not Found"},
      {entry("demo", "1.0", "/huge", std::nullopt), "could not download demo name: the package is larger than 128 MiB"},
  };
  for (const auto& c : cases) {
    store.set_catalogue(json::array({c.entry}).dump());
    // A new Console for each case keeps the folder and request checks free of what an earlier case
    // did.
    Console console(addr);
    EXPECT_EQ(console.run(ExtAction::Install, "demo"), std::unexpected(c.error)) << c.entry.dump();
    EXPECT_FALSE(fs::exists(console.extensions));
    EXPECT_TRUE(console.sent.empty());
    EXPECT_TRUE(console.temp_empty());
  }

  // VORN_API_URL alone is asked, even when it fails; a bad one is the command's error.
  Console bad("http://127.0.0.1:9");
  auto failed = bad.run(ExtAction::Search);
  ASSERT_FALSE(failed);
  // The pattern allows no semicolon, which separates addresses in this message, so it also proves
  // that the default endpoint was not asked as well.
  EXPECT_THAT(failed.error(), testing::MatchesRegex("No Store answered \\(http://127.0.0.1:9: [^;]+\\)"));
  // Blanks trim down to an empty address. List shows only installed extensions, yet it fails too,
  // so the address is checked whatever the command.
  Console empty("  ");
  EXPECT_EQ(empty.run(ExtAction::List), std::unexpected(std::string("A Store address cannot be empty")));
}

// Calls the Store functions directly, without the console. The default endpoint is one where no
// Store is expected to answer, so the install can succeed only through the address in the override
// file.
TEST(StoreClient, StoreInstallThroughTheOverrideFile) {
  test::StoreFixture store;
  test::TempDir work("vorn-pkgs");
  auto pkgs = make_packages(work.path(), {{"demo", "1.0"}});
  store.put_file("demo.vne", pkgs[0]);
  // The parameter after the semicolon must not reach the data URL. The SVG has an empty content
  // type, so its type has to come from the file name, whose ending is in capitals.
  store.put_file("icon.png", "PNG", "image/png; charset=binary");
  store.put_file("logo.SVG", "<svg/>", "");
  store.set_catalogue(json::array({entry("demo", "1.0", "/files/demo.vne", sha(pkgs[0]))}).dump());
  const fs::path extensions = work.path() / "extensions";
  fs::create_directories(extensions);
  write_all(extensions / ".vorn-store-address", store.address() + "/");
  StoreSettings settings;
  settings.default_endpoint = "http://127.0.0.1:9";
  std::vector<std::string> events;
  // Joins event name and payload with a blank; the payload is JSON, hence the quotes around demo
  // below.
  auto emit = [&](std::string_view e, std::string_view p) { events.push_back(std::string(e) + " " + std::string(p)); };
  EXPECT_EQ(store_install(extensions, "demo", settings, emit), "demo");
  EXPECT_EQ(events, std::vector<std::string>{"extension-installed \"demo\""});
  EXPECT_EQ(store_install(extensions, "nope", settings, emit),
            std::unexpected("nope is not in the Store at " + store.address()));

  // UE5H is "PNG" in base64. The next path has no leading slash and must still resolve, and a
  // missing icon gives no value rather than an error.
  EXPECT_EQ(store_icon_data_url(store.address(), "/files/icon.png"), "data:image/png;base64,UE5H");
  EXPECT_EQ(store_icon_data_url(store.address(), "files/logo.SVG"), "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(store_icon_data_url(store.address(), "/files/none.png"), std::nullopt);

  // A registry document: every field required, records as objects or arrays, written back in order.
  store.put_file("registry.json",
                 R"({"extensions":{"demo":["Demo","1.0",[{"url":"u","sha256":"s","id":"demo","name":"Demo",
                    "version":"1.0","engines":{"vorn":">=0.1"}}]]}})");
  // The array record is read as name, latest, versions. The version object has url and sha256
  // first in the input, but they are written last, after engines.
  EXPECT_EQ(
      fetch_registry(store.address() + "/files/registry.json"),
      R"({"extensions":{"demo":{"name":"Demo","latest":"1.0","versions":[{"id":"demo","name":"Demo","version":"1.0","engines":{"vorn":">=0.1"},"url":"u","sha256":"s"}]}}})");
  store.put_file("bad.json", R"({"extensions":{"demo":{"name":"Demo","latest":"1.0"}}})");
  EXPECT_EQ(fetch_registry(store.address() + "/files/bad.json"),
            std::unexpected(std::string("Failed to parse registry: missing field `versions` in ExtensionRecord")));
  // Only the start is compared, as the rest depends on the reason the connection failed.
  auto unreachable = fetch_registry("http://127.0.0.1:9/r.json");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error(), testing::StartsWith("Failed to fetch registry: "));

  // Both addresses failing: each is named with its reason.
  store.set_catalogue("{}", 200);
  // The first address answers 200 with valid JSON that is not an array. The second has /missing in
  // its path, where no route exists, so it gives 404. The reasons are listed in the order asked.
  auto both = fetch_store_catalogue({store.address(), store.address() + "/missing"});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "No Store answered (" + store.address() +
                              ": the catalogue is not a JSON array of extensions; " + store.address() +
                              "/missing: HTTP 404 Not Found)");
}

}  // namespace
}  // namespace vorn::extensions
