/*
 * Checks the key file that gives a data folder its identity and the 32-bit client id derived from
 * it. load_or_create_endpoint_key meets missing, valid, bad and unreadable files, which shows when
 * it stores a new key and when it must leave the file alone. derive_client_id is compared with a
 * hash worked out in the test. init and device_client_id share state that lasts as long as the
 * process, so their tests run in children that report by exit code and, where two must agree,
 * through files in a shared folder. The order of those two calls decides whether the id comes from
 * the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crdt/client_id.hpp"
#include "crdt/endpoint_key.hpp"
#include "platform/files.hpp"
#include "support/crdt.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vorn::crdt {
namespace {

namespace fs = std::filesystem;

using test::put;
using test::read_all;
using test::TempDir;

TEST(EndpointKey, CreatedOnceStoredCompactAndPrivate) {
  TempDir dir;
  // This folder does not exist yet, so loading the key has to create it, with the mode checked
  // below.
  fs::path data = dir.path() / "data";
  log::Capture cap;
  EndpointKey k1 = load_or_create_endpoint_key(data);
  std::string text = read_all(data / kEndpointKeyFile);
  ASSERT_EQ(text.front(), '[');
  ASSERT_EQ(text.back(), ']');
  EXPECT_EQ(text.find(' '), std::string::npos);
  // 31 commas separate 32 numbers, one for each byte of the seed.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 31);
  struct stat st {};
  ASSERT_EQ(::stat((data / kEndpointKeyFile).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EndpointKey k2 = load_or_create_endpoint_key(data);
  EXPECT_EQ(k1.seed, k2.seed);
  EXPECT_EQ(k1.public_key, k2.public_key);
  // The secret never appears in a log line.
  std::string first = std::to_string(k1.seed[0]) + "," + std::to_string(k1.seed[1]) + "," + std::to_string(k1.seed[2]);
  // The first three seed bytes are searched for as the file spells them, such as "12,200,7", so
  // logging the file's text would be caught.
  for (const auto& e : cap.entries()) {
    EXPECT_EQ(e.message.find(first), std::string::npos);
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(first), std::string::npos);
  }
}

TEST(EndpointKey, AcceptsWhiteSpaceAroundValidArray) {
  TempDir dir;
  std::string arr = "  [";
  // The values run from 1 to 32, so a byte that is lost or out of place shows up in the comparison
  // below.
  for (int i = 0; i < 32; ++i) arr += (i ? " , " : "") + std::to_string(i + 1);
  arr += "]\n\n";
  put(dir.path() / kEndpointKeyFile, arr);
  EndpointKey k = load_or_create_endpoint_key(dir.path());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(k.seed[i], i + 1);
  EXPECT_EQ(read_all(dir.path() / kEndpointKeyFile), arr);  // not rewritten
}

// Two kinds of damage are told apart. An array of proper byte values with the wrong length is
// malformed, and its length is logged. A value outside 0 to 255, a value that is not an integer,
// or text that is not one complete array is unparseable.
TEST(EndpointKey, BadContentIsReplaced) {
  // The element under test comes first and the rest are 7, so array_of(32, "256") has the right
  // length and fails for its first value alone.
  auto array_of = [](int n, std::string first = "1") {
    std::string s = "[" + first;
    for (int i = 1; i < n; ++i) s += ",7";
    return s + "]";
  };
  struct Case {
    std::string text;
    const char* code;
    // Null where the log entry's length is not checked.
    const char* len;
  } cases[] = {
      {array_of(31), "endpoint_key_malformed", "31"},
      {array_of(33), "endpoint_key_malformed", "33"},
      {array_of(32, "256"), "endpoint_key_unparseable", nullptr},
      {array_of(32, "-1"), "endpoint_key_unparseable", nullptr},
      {array_of(32, "\"a\""), "endpoint_key_unparseable", nullptr},
      {array_of(32, "1.5"), "endpoint_key_unparseable", nullptr},
      {"{}", "endpoint_key_unparseable", nullptr},
      {array_of(32) + "x", "endpoint_key_unparseable", nullptr},
      {"[1,2", "endpoint_key_unparseable", nullptr},
      {"", "endpoint_key_unparseable", nullptr},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a key stored by one case cannot be picked up by the
    // next.
    TempDir dir;
    put(dir.path() / kEndpointKeyFile, c.text);
    log::Capture cap;
    EndpointKey k = load_or_create_endpoint_key(dir.path());
    EXPECT_TRUE(cap.has_code(c.code)) << c.text;
    if (c.len) {
      for (const auto& e : cap.entries()) {
        if (e.code == c.code) {
          EXPECT_EQ(e.fields.at(0), (std::pair<std::string, std::string>("len", c.len)));
        }
      }
    }
    std::string stored = read_all(dir.path() / kEndpointKeyFile);
    EXPECT_NE(stored, c.text);
    // Loading again must give the same seed, which shows that the replacement was stored and not
    // just handed out for this run.
    EXPECT_EQ(load_or_create_endpoint_key(dir.path()).seed, k.seed) << c.text;
  }
}

TEST(EndpointKey, UnreadableFileIsNeverOverwritten) {
  if (::geteuid() == 0) {
    // root reads any file; a folder in the file's place is unreadable as a file for everyone.
    TempDir dir;
    fs::create_directory(dir.path() / kEndpointKeyFile);
    log::Capture cap;
    EndpointKey a = load_or_create_endpoint_key(dir.path());
    EndpointKey b = load_or_create_endpoint_key(dir.path());
    // The folder is still in the way at the second call, so both calls report it and each makes a
    // key of its own.
    EXPECT_EQ(cap.count_code("endpoint_key_unreadable"), 2u);
    EXPECT_NE(a.seed, b.seed);  // temporary identities
    EXPECT_TRUE(fs::is_directory(dir.path() / kEndpointKeyFile));
    return;
  }
  TempDir dir;
  // "[1]" has the wrong length and would be replaced if it could be read. That it survives shows
  // that a failed read is handled differently from bad content.
  put(dir.path() / kEndpointKeyFile, "[1]");
  fs::permissions(dir.path() / kEndpointKeyFile, fs::perms::none);
  log::Capture cap;
  (void)load_or_create_endpoint_key(dir.path());
  EXPECT_TRUE(cap.has_code("endpoint_key_unreadable"));
  // Read permission is given back so that the test itself can look at the content.
  fs::permissions(dir.path() / kEndpointKeyFile, fs::perms::owner_read);
  EXPECT_EQ(read_all(dir.path() / kEndpointKeyFile), "[1]");
}

TEST(ClientId, DerivedFromKeyAsBlake3Prefix) {
  TempDir dir;
  std::string arr = "[";
  // i stays below 32, so the values are 200 to 231. All are above 127, where a mix-up of signed
  // and unsigned bytes would show.
  for (int i = 0; i < 32; ++i) arr += (i ? "," : "") + std::to_string(200 + i % 50);
  arr += "]";
  put(dir.path() / kEndpointKeyFile, arr);
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(200 + i % 50);
  auto d = util::blake3(util::ByteView(seed.data(), seed.size()));
  // The first four hash bytes, lowest first: 01 02 03 04 would give 0x04030201. d[3] is widened
  // before the shift because a value of 128 or more would otherwise reach the sign bit of an int.
  std::uint32_t expected = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  EXPECT_EQ(derive_client_id(dir.path()), expected);
  EXPECT_EQ(derive_client_id(dir.path()), expected);
}

// The process-wide id is computed once per process, so these run in child processes.
class ClientIdProcess : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh instead of going on from a fork, so
  // process-wide state set earlier in the parent is not inherited.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A child re-runs the test from its start: it finds the parent's folder in the environment.
fs::path shared_test_dir(const char* var) {
  // Set in a child, which inherits it from the parent. In the parent it is unset, so the folder is
  // made below and its path is stored for the children.
  if (const char* e = std::getenv(var)) return e;
  // A writable array, because mkdtemp fills in the X characters in place.
  char tmpl[] = "/tmp/vorn-crdt-XXXXXX";
  fs::path p = ::mkdtemp(tmpl);
  ::setenv(var, p.c_str(), 1);
  return p;
}

TEST_F(ClientIdProcess, TwoProcessesSharingADataDirAgree) {
  struct {
    fs::path path = shared_test_dir("VORN_TEST_CLIENT_ID_DIR");
  } dir;
  auto run = [&](const char* out_name) {
    init(dir.path);
    init(dir.path / "other");  // a second init changes nothing
    // The capture starts after init and still has to see the derivation, so the id is worked out
    // at the first device_client_id call and not in init.
    log::Capture cap;
    std::uint32_t id = device_client_id();
    // The parent sees little more than the exit code, so each failure has its own.
    if (!cap.has_code("client_id_derived")) std::exit(2);
    if (device_client_id() != id) std::exit(3);
    put(dir.path / out_name, std::to_string(id));
    std::exit(0);
  };
  // Each statement starts its own child, so the id is computed twice, independently, from the one
  // folder.
  EXPECT_EXIT(run("a.txt"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run("b.txt"), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(dir.path / "a.txt"), read_all(dir.path / "b.txt"));
  EXPECT_EQ(read_all(dir.path / "a.txt"), std::to_string(derive_client_id(dir.path)));
  // The second init must not even have created its folder.
  EXPECT_FALSE(fs::exists(dir.path / "other"));
  ::unsetenv("VORN_TEST_CLIENT_ID_DIR");
  // The children leave through std::exit, so the parent alone gets here, once both files have been
  // compared.
  fs::remove_all(dir.path);
}

TEST_F(ClientIdProcess, RandomIdBeforeInitStaysInForce) {
  TempDir dir;
  auto run = [&] {
    log::Capture cap;
    // Asking before init yields an id without a data folder. Once handed out it has to stay, since
    // a document may already have been created with it.
    std::uint32_t early = device_client_id();
    init(dir.path());
    if (device_client_id() != early) std::exit(2);
    // Logged once although the id is asked for twice: the second call reuses the first result.
    if (cap.count_code("client_id_uninitialised") != 1) std::exit(3);
    if (cap.has_code("client_id_derived")) std::exit(4);
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::crdt
