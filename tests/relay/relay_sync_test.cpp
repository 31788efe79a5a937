// The relay router and the fetch between devices whose direct path is not there (in-memory
// endpoints that never dial each other), against the test relay server.

#include <gtest/gtest.h>

#include "relay_harness.hpp"
#include "sync/service/relay/relay_crypto.hpp"
#include "sync/service/relay/test_connection.hpp"

namespace vorn::relay_test {
namespace {

using sync::relay::Bytes;
namespace relay_crypto = sync::relay_crypto;

class RelaySync : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_NEED_RELAY_PEERS();
    std::string why;
    ASSERT_TRUE(server.start(store.path(), 0, why)) << why;
    net.settings.quiet = 300ms;
    net.settings.retry_first = 1s;
  }

  // A and B members of each other (and of `extra`), each with an empty notes/a.md, started.
  void start_pair(std::vector<std::string> extra_of_a = {}) {
    for (Device* d : {&a, &b}) {
      fs::create_directories(d->root() / "notes");
      test::write_all(d->root() / "notes/a.md", "");
    }
    std::vector<std::string> of_a{b.id};
    of_a.insert(of_a.end(), extra_of_a.begin(), extra_of_a.end());
    RelayNet::set_members(a, of_a);
    RelayNet::set_members(b, {a.id});
    net.start(a, server.url());
    net.start(b, server.url());
  }

  fs::path b_mailbox() const { return mailbox(store.path(), kSpaceId, b.key.public_key); }
  std::vector<fs::path> stored(const fs::path& box) const {
    std::vector<fs::path> out;
    if (!fs::exists(box)) return out;
    for (auto& e : fs::directory_iterator(box))
      if (e.path().extension() == ".blob") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  Bytes read_bytes(const fs::path& p) const {
    const std::string s = test::read_all(p);
    return Bytes(s.begin(), s.end());
  }
  void write_blob(const fs::path& box, int n, const Bytes& blob) const {
    fs::create_directories(box);
    char name[32];
    std::snprintf(name, sizeof name, "%06d.blob", n);
    test::write_all(box / name, std::string(blob.begin(), blob.end()));
  }

  test::TempDir store{"vorn-relay-store"};
  RelayServer server;
  RelayNet net;
  Device& a = net.add_device();
  Device& b = net.add_device();
};

TEST_F(RelaySync, AnEditReachesTheOfflineMemberThroughTheRelay) {
  start_pair();
  net.edit(a, "notes/a.md", "first draft\n");
  net.edit(a, "notes/a.md", "secret words here\n");
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md"));
  EXPECT_EQ(net.count_line("Detected 1 offline trusted peers. Enqueuing notes/a.md for relay debouncing."), 2u);
  EXPECT_TRUE(server.wait_for("REQ POST /relay/blob"));
  auto posts = server.requests("REQ POST /relay/blob");
  ASSERT_EQ(posts.size(), 1u) << "two edits within the quiet period give one upload";
  // The signed headers in order, after X-Recipient the sender; no content type.
  const std::string& line = posts[0].text;
  const auto at = [&](const char* h) { return line.find(h); };
  EXPECT_LT(at("X-Space-Id"), at("X-Recipient"));
  EXPECT_LT(at("X-Recipient"), at("X-Sender"));
  EXPECT_LT(at("X-Sender"), at("X-Timestamp"));
  EXPECT_LT(at("X-Timestamp"), at("X-Signature"));
  EXPECT_EQ(line.find("Content-Type"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" 201")) << line;

  // The relay holds neither the path nor the text.
  auto blobs = stored(b_mailbox());
  ASSERT_EQ(blobs.size(), 1u);
  const std::string raw = test::read_all(blobs[0]);
  EXPECT_EQ(raw.find("notes/a.md"), std::string::npos);
  EXPECT_EQ(raw.find("secret words"), std::string::npos);
  // The oracle opens it with B's secret and A's public key: the path, then the history.
  const std::string plain = oracle({"open", util::to_hex(std::span<const std::uint8_t>(b.key.seed)),
                                    util::to_hex(std::span<const std::uint8_t>(a.key.public_key)), kSpaceId,
                                    util::to_hex(std::span<const std::uint8_t>(read_bytes(blobs[0])))});
  EXPECT_TRUE(plain.starts_with("0000000a" + util::to_hex(std::string_view("notes/a.md")))) << plain;

  auto report = net.fetch(b, server.url());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->applied, 1u);
  EXPECT_EQ(b.text("notes/a.md"), "secret words here\n");
  EXPECT_EQ(net.count_line("Successfully consumed 1 offline updates."), 1u);
  EXPECT_EQ(net.count_line("Decrypted blob for 'notes/a.md' ("), 1u);
  EXPECT_GE(b.events.count("sync-crdt-update"), 1u);
  // The fetch names B's own key, and the relay keeps what it handed out.
  const std::string recipient = util::base64_encode(b.key.public_key);
  EXPECT_TRUE(server.wait_for("REQ GET /relay/blobs/space-relay/" + sync::relay::relay_percent_encode(recipient)));
  EXPECT_EQ(stored(b_mailbox()).size(), 1u);
  // Nothing goes back: B's fetch queues nothing for the relay.
  EXPECT_EQ(net.count_line("Detected 1 offline trusted peers. Enqueuing"), 2u);
}

TEST_F(RelaySync, OnlyTheSpaceMembersReadAndAdd) {
  Device& c = net.add_device();
  Device& d = net.add_device();
  start_pair();
  // C, no member, asks for B's mailbox with its own signature: 401.
  {
    sync::relay::HttpClient client;
    auto sig = relay_crypto::sign_relay_request(c.key, {});
    ASSERT_TRUE(sig);
    auto answer =
        client.get(sync::relay::relay_fetch_url(server.url(), kSpaceId, util::base64_encode(b.key.public_key)),
                   {{"X-Timestamp", sig->timestamp}, {"X-Signature", sig->signature}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    // A bad upload signature: 401 as well.
    Bytes blob(64, 7);
    auto up = relay_crypto::sign_relay_request(c.key, blob);
    sync::relay::Headers headers{{"X-Space-Id", kSpaceId},
                                 {"X-Recipient", util::base64_encode(b.key.public_key)},
                                 {"X-Sender", util::base64_encode(a.key.public_key)},
                                 {"X-Timestamp", up->timestamp},
                                 {"X-Signature", up->signature}};
    auto rejected = client.post(sync::relay::relay_upload_url(server.url()), headers, blob);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, 401);
  }
  net.edit(a, "notes/a.md", "from a\n");
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md"));
  const Bytes a_blob = read_bytes(stored(b_mailbox()).at(0));
  // C cannot open A's blob with any key it can make.
  for (const auto& peer : {a.key.public_key, b.key.public_key}) {
    auto k = relay_crypto::relay_pair_key(c.key, peer, kSpaceId);
    ASSERT_TRUE(k);
    EXPECT_FALSE(relay_crypto::decrypt_relay_payload(*k, a_blob));
  }
  // B's mailbox gets, before A's blob: one C sealed for B, one from D (a member taken out of
  // B's "workspace.json" again) and one under a random key; after it, one the oracle sealed as A.
  const Bytes plain_c = sync::relay::build_relay_plaintext("notes/a.md", Bytes{1, 2, 3});
  auto kc = relay_crypto::relay_pair_key(c.key, b.key.public_key, kSpaceId);
  auto kd = relay_crypto::relay_pair_key(d.key, b.key.public_key, kSpaceId);
  sync::relay::RelayKey random{};
  random.fill(0x5A);
  fs::remove_all(b_mailbox());
  write_blob(b_mailbox(), 0, *relay_crypto::encrypt_relay_payload(*kc, plain_c));
  write_blob(b_mailbox(), 1, *relay_crypto::encrypt_relay_payload(*kd, plain_c));
  write_blob(b_mailbox(), 2, *relay_crypto::encrypt_relay_payload(random, plain_c));
  write_blob(b_mailbox(), 3, a_blob);
  RelayNet::set_members(b, {a.id, d.id});
  RelayNet::set_members(b, {a.id});
  auto report = net.fetch(b, server.url());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->applied, 1u);
  EXPECT_EQ(net.count_line("Failed to decrypt blob: DecryptionFailed"), 3u);
  EXPECT_EQ(b.text("notes/a.md"), "from a\n");

  // The oracle, sealing as A for B, with A's state plus an edit made there.
  net.edit(a, "notes/a.md", "from a, then more\n");
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md", 2));
  auto opened = relay_crypto::decrypt_relay_payload(*relay_crypto::relay_pair_key(b.key, a.key.public_key, kSpaceId),
                                                    read_bytes(stored(b_mailbox()).back()));
  ASSERT_TRUE(opened);
  const std::string sealed = oracle({"seal", util::to_hex(std::span<const std::uint8_t>(a.key.seed)),
                                     util::to_hex(std::span<const std::uint8_t>(b.key.public_key)), kSpaceId,
                                     util::to_hex(std::span<const std::uint8_t>(*opened))});
  fs::remove_all(b_mailbox());
  write_blob(b_mailbox(), 0, *util::from_hex(sealed));
  report = net.fetch(b, server.url());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->applied, 1u);
  EXPECT_EQ(b.text("notes/a.md"), "from a, then more\n");
}

TEST_F(RelaySync, TamperedRecordsAreSkippedAndABrokenBoundaryEndsTheReading) {
  start_pair();
  net.edit(a, "notes/a.md", "tamper test\n");
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md"));
  const Bytes good = read_bytes(stored(b_mailbox()).at(0));
  fs::remove_all(b_mailbox());
  int n = 0;
  for (std::size_t at : {std::size_t{3}, std::size_t{40}, good.size() - 2}) {  // nonce, ciphertext, tag
    Bytes bad = good;
    bad[at] ^= 0x80;
    write_blob(b_mailbox(), n++, bad);
  }
  write_blob(b_mailbox(), n++, Bytes(39, 1));  // too short to open
  write_blob(b_mailbox(), n++, good);
  // Then a record whose length runs past the end, and a record after it that is never read.
  Bytes tail(4 + good.size(), 0);
  tail[2] = 0x10;  // 4096 bytes announced
  std::copy(good.begin(), good.end(), tail.begin() + 4);
  test::write_all(b_mailbox() / "tail", std::string(tail.begin(), tail.end()));
  auto report = net.fetch(b, server.url());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->applied, 1u);
  EXPECT_EQ(b.text("notes/a.md"), "tamper test\n");
  auto lines = net.relay_lines();
  EXPECT_EQ(net.count_line("Failed to decrypt blob: DecryptionFailed"), 4u);
  auto pos = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  EXPECT_LT(pos("Decrypted blob for 'notes/a.md'"), pos("Malformed payload boundary."));
  EXPECT_LT(pos("Malformed payload boundary."), pos("Successfully consumed 1 offline updates."));
  EXPECT_LT(pos("Successfully consumed 1 offline updates."), static_cast<std::ptrdiff_t>(lines.size()));

  // A byte the relay flips in the stored blob.
  fs::remove_all(b_mailbox());
  net.edit(a, "notes/a.md", "flipped\n");
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md", 2));
  server.command("flip 30");
  report = net.fetch(b, server.url());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->applied, 0u);
  EXPECT_EQ(b.text("notes/a.md"), "tamper test\n");
}

TEST_F(RelaySync, AnUploadLostWithTheRelayIsSentAgainWhenItIsBack) {
  start_pair();
  server.command("hold-uploads");
  net.edit(a, "notes/a.md", "while the relay went away\n");
  ASSERT_TRUE(server.wait_for("REQ POST /relay/blob"));
  const int port = server.port();
  server.kill();
  ASSERT_TRUE(net.wait_line("Network failure to relay: "));
  std::string why;
  ASSERT_TRUE(server.start(store.path(), port, why)) << why;
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md", 1, 60s));
  auto report = net.fetch(b, server.url());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->applied, 1u);
  EXPECT_EQ(b.text("notes/a.md"), "while the relay went away\n");
}

TEST_F(RelaySync, AFetchCutHalfwayAppliesNothingAndTheNextOneAll) {
  start_pair();
  net.edit(a, "notes/a.md", "one\n");
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md"));
  server.command("cut-fetch");
  auto cut = net.fetch(b, server.url());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Failed to read response: ")) << cut.error();
  EXPECT_EQ(b.text("notes/a.md"), "");
  EXPECT_EQ(b.events.count("sync-crdt-update"), 0u);
  auto report = net.fetch(b, server.url());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->applied, 1u);
  EXPECT_EQ(b.text("notes/a.md"), "one\n");
  // An answer over the cap is not read.
  sync::relay::RelaySettings small;
  small.http.max_body = 64;
  auto big = net.fetch(b, server.url(), small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Failed to read response: the relay's answer is larger than 64 bytes");
}

TEST_F(RelaySync, RecipientsAddressesAndStatuses) {
  Device& d = net.add_device();
  start_pair({d.id});
  // A 500 for the first recipient, the second still gets its copy; the first is sent again.
  server.command("status 500 1");
  net.edit(a, "notes/a.md", "to two\n");
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md", 2, 30s));
  EXPECT_EQ(net.count_line("Server rejected payload: 500 Internal Server Error"), 1u);
  EXPECT_EQ(stored(b_mailbox()).size(), 1u);
  EXPECT_EQ(stored(mailbox(store.path(), kSpaceId, d.key.public_key)).size(), 1u);
  // A refusal that is not worth another try is dropped.
  server.command("status 401 2");
  net.edit(a, "notes/a.md", "refused\n");
  ASSERT_TRUE(net.wait_line("Server rejected payload: 401 Unauthorized", 2));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.requests("REQ POST /relay/blob").size(), 5u);
  // A trailing "/" in the address is kept; null brings the default back.
  net.set_url(a, server.url() + "/");
  net.edit(a, "notes/a.md", "slash\n");
  ASSERT_TRUE(server.wait_for("REQ POST //relay/blob"));
  net.set_url(a, std::nullopt);
  ASSERT_TRUE(net.wait_line("Router URL updated to: http://127.0.0.1:3210"));
  EXPECT_EQ(net.count_line("Router URL updated to: " + server.url() + "/"), 1u);
}

TEST_F(RelaySync, FetchAnswers) {
  start_pair();
  auto empty = net.fetch(b, server.url());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(net.count_line("No offline blobs waiting."), 1u);
  EXPECT_EQ(net.count_line("Successfully consumed"), 0u);
  auto none = net.rt->block_on(sync::relay::sync_fetch_relay_blobs(nullptr, server.url())).value();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active sync session");
  auto refused = net.fetch(b, server.url() + "/nowhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Relay rejected fetch request: 404 Not Found");
  auto closed = net.fetch(b, "http://127.0.0.1:1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("Failed to contact relay: ")) << closed.error();
  auto scheme = net.fetch(b, "file:///etc");
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().starts_with("Failed to contact relay: ")) << scheme.error();
}

TEST_F(RelaySync, TestRelayConnection) {
  auto probe = [&](const std::string& url) {
    return net.rt->block_on(sync::relay::test_relay_connection(url)).value();
  };
  auto plain = probe(server.url());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(*plain);
  EXPECT_TRUE(probe(server.url() + "/").has_value());
  // The server logs each request before it answers, but its line reaches us on its own pipe.
  EXPECT_TRUE(server.wait_for("REQ GET ", 2));
  auto health = server.requests("REQ GET ");
  ASSERT_EQ(health.size(), 2u);
  EXPECT_TRUE(health[0].text.starts_with("REQ GET /health "));
  EXPECT_TRUE(health[1].text.starts_with("REQ GET /health "));
  server.command("health 404");
  auto missing = probe(server.url());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Server returned HTTP 404 Not Found");
  auto closed = probe("http://127.0.0.1:1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("Request failed: ")) << closed.error();
  auto empty = probe("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Request failed: ")) << empty.error();
}

}  // namespace
}  // namespace vorn::relay_test
