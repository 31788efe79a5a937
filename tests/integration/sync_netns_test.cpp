// Devices under sync in processes of their own, in network namespaces joined by a veth pair:
// they find each other on the LAN with no address given, exchange names, pair, redial after the
// link was down, and are not fooled by an announcement of a trusted id at another's address.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crdt/device.hpp"
#include "crdt/endpoint_key.hpp"
#include "lanbeacon/netns.hpp"
#include "peernet/peernet.hpp"
#include "support/build_paths.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/real_peer.hpp"
#include "support/test_support.hpp"
#include "sync/service/lan_lookup.hpp"
#include "sync/session/helpers.hpp"
#include "util/json.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lanbeacon_test::sh;

struct Device {
  test::TempDir data{"vorn-netns-data"};
  test::TempDir space{"vorn-netns-space"};
  peernet::EndpointKey key;
  std::string id;
  std::string name;
  test::Child process;

  fs::path root() const { return space.path(); }
  std::string log() const { return test::read_all(data.path() / "sync_test_device.log"); }
  bool logged(std::string_view text) const { return log().find(text) != std::string::npos; }
  // The payloads printed so far of the events of that name about `peer`.
  std::vector<util::Json> events(std::string_view name, const std::string& peer) const {
    std::vector<util::Json> out;
    for (auto& line : process.json_lines()) {
      if (line.value("event", "") != name || !line.contains("payload")) continue;
      const util::Json& payload = line["payload"];
      if (payload.is_object() && payload.value("peer_id", "") == peer) out.push_back(payload);
    }
    return out;
  }
  bool saw(std::string_view name, const std::string& peer) const { return !events(name, peer).empty(); }
};

class DevicesOnTheLan : public lanbeacon_test::NetnsFixture {
 protected:
  Device x, y;  // x lives in namespace a, y in namespace b
  test::TempDir outputs{"vorn-netns-out"};
  int runs = 0;

  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (Device* d : {&x, &y}) {
      const crdt::EndpointKey key = crdt::load_or_create_endpoint_key(d->data.path());
      d->key = peernet::EndpointKey(key.public_key);
      d->id = d->key.to_hex();
    }
    x.name = "Ann's laptop";
    y.name = "Ben's desk";
  }
  void TearDown() override {
    if (const char* keep = std::getenv("VORN_NETNS_KEEP_LOGS")) {
      std::error_code ec;
      for (Device* d : {&x, &y})
        fs::copy_file(d->data.path() / "sync_test_device.log", fs::path(keep) / (d->name.substr(0, 3) + ".log"),
                      fs::copy_options::overwrite_existing, ec);
    }
    x.process.kill();
    y.process.kill();
    NetnsFixture::TearDown();
  }

  // `self` trusts `other`, and both are members of self's space.
  void members(Device& self, const Device& other) {
    sync::save_trusted_peers(self.data.path(), {other.id});
    workspace::WorkspaceConfig config;
    config.id = "space-lan";
    config.name = "Lan";
    config.created_at = "1700000000";
    workspace::SyncConfig sc;
    sc.enabled = true;
    sc.paired_at = "1700000000";
    sc.trusted_peers = std::vector<std::string>{other.id};
    config.sync = sc;
    ASSERT_TRUE(workspace::WorkspaceConfig::save(self.root(), config).has_value());
  }

  void launch(Device& d, const std::string& ns, bool with_space, std::optional<int> idle_ms = std::nullopt) {
    std::vector<std::string> args{
        "ip", "netns", "exec", ns, SYNC_TEST_DEVICE_PATH, "--data", d.data.path().string(), "--name", d.name};
    if (with_space) args.insert(args.end(), {"--space", d.root().string()});
    if (idle_ms) args.insert(args.end(), {"--idle-ms", std::to_string(*idle_ms)});
    d.process = test::Child::start(args, outputs.path() / ("out-" + std::to_string(++runs) + ".txt"));
    ASSERT_TRUE(test::eventually([&] { return d.process.event("ready").has_value(); }, 30s)) << d.process.output();
  }

  bool handshake_done(const Device& d) { return d.logged("Space handshake complete"); }
};

// Trusted members find each other, tell each other their names, and only the device whose id
// sorts first dials; a file then moves.
TEST_F(DevicesOnTheLan, TrustedMembersMeetWithNoAddressGiven) {
  members(x, y);
  members(y, x);
  launch(x, a, true);
  launch(y, b, true);
  const std::string host = crdt::host_device_name();
  for (auto [self, other] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
    ASSERT_TRUE(test::eventually([&] { return self->saw("sync-peer-discovered", other->id); }, 30s))
        << self->process.output();
    EXPECT_TRUE(test::eventually(
        [&] {
          for (const auto& e : self->events("sync-peer-updated", other->id))
            if (e["device_name"] == host && e["user_label"] == other->name && e["user_name"] == other->name)
              return true;
          return false;
        },
        30s))
        << self->process.output();
  }
  ASSERT_TRUE(
      test::eventually([&] { return x.saw("sync-peer-connected", y.id) && y.saw("sync-peer-connected", x.id); }, 30s));
  const Device& first = x.id < y.id ? x : y;
  const Device& second = x.id < y.id ? y : x;
  EXPECT_TRUE(first.logged("discovery_loop: " + second.id + " shares this space with us; reconnecting"));
  EXPECT_TRUE(first.logged("Reconnect attempt 1 for " + second.id));
  EXPECT_FALSE(second.logged("shares this space with us; reconnecting"));
  EXPECT_FALSE(second.logged("Reconnect attempt"));

  ASSERT_TRUE(test::eventually([&] { return handshake_done(x) && handshake_done(y); }, 30s));
  std::this_thread::sleep_for(500ms);
  const std::string bytes = "made on x\r\nwith \xc3\xa9 and a tab\t\n";
  test::write_all(x.root() / "notes" / "from-x.md", bytes);
  EXPECT_TRUE(test::eventually([&] { return test::read_all(y.root() / "notes" / "from-x.md") == bytes; }, 60s));
}

// Strangers see only short names; a connect by a 6-character prefix pairs them with one PIN on
// both sides, names follow, and the accepted offer brings the space over.
TEST_F(DevicesOnTheLan, StrangersPairByPrefixAndTheOfferBringsTheSpace) {
  workspace::WorkspaceConfig config;
  config.id = "space-plans";
  config.name = "Plans";
  config.created_at = "1700000000";
  ASSERT_TRUE(workspace::WorkspaceConfig::save(x.root(), config).has_value());
  test::write_all(x.root() / "plan.md", "step one\n");
  test::write_all(x.root() / "docs" / "two.md", "step two\n");
  launch(x, a, true);
  launch(y, b, false);
  const std::string short_x = x.id.substr(0, 8);
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& e : y.events("sync-peer-updated", x.id))
          if (e["device_name"] == short_x && e["user_label"] == short_x && e["user_name"].is_null()) return true;
        return false;
      },
      30s))
      << y.process.output();
  // The update may come from x's probe of y, before y's own probe of x has logged what it learnt.
  EXPECT_TRUE(test::eventually(
      [&] { return y.logged("identified as '" + short_x + "' (device: '" + short_x + "', disclosed=false)"); }, 30s))
      << y.log();
  ASSERT_TRUE(test::eventually([&] { return x.saw("sync-peer-discovered", y.id); }, 30s));

  ASSERT_TRUE(x.process.send("connect " + y.id.substr(0, 6)));
  ASSERT_TRUE(test::eventually([&] { return x.saw("sync-pin-verify", y.id) && y.saw("sync-pin-verify", x.id); }, 30s))
      << x.process.output() << y.process.output();
  EXPECT_EQ(x.events("sync-pin-verify", y.id)[0]["pin"], y.events("sync-pin-verify", x.id)[0]["pin"]);
  ASSERT_TRUE(x.process.send("pin " + y.id + " yes"));
  ASSERT_TRUE(y.process.send("pin " + x.id + " yes"));
  // Trusted now: the probes after the pairing tell the real names.
  const std::string host = crdt::host_device_name();
  const auto real_name = [&](const Device& self, const Device& other) {
    for (const auto& e : self.events("sync-peer-updated", other.id))
      if (e.value("device_name", "") == host && e.value("user_label", "") == other.name) return true;
    return false;
  };
  EXPECT_TRUE(test::eventually([&] { return real_name(y, x) && real_name(x, y); }, 30s))
      << x.process.output() << y.process.output();
  ASSERT_TRUE(test::eventually([&] { return y.saw("sync-space-offer", x.id); }, 30s)) << y.process.output();
  EXPECT_EQ(y.events("sync-space-offer", x.id)[0]["space_name"], "Plans");
  const fs::path target = y.root() / "Plans";
  ASSERT_TRUE(y.process.send("offer " + x.id + " yes " + target.string()));
  EXPECT_TRUE(test::eventually(
      [&] {
        return test::read_all(target / "plan.md") == "step one\n" &&
               test::read_all(target / "docs" / "two.md") == "step two\n";
      },
      60s))
      << y.process.output();
}

// The link goes down for longer than the idle time-out and comes back: the devices reconnect by
// themselves and a later file arrives.
TEST_F(DevicesOnTheLan, AfterTheLinkWasDownTheyReconnect) {
  members(x, y);
  members(y, x);
  launch(x, a, true, 3000);
  launch(y, b, true, 3000);
  ASSERT_TRUE(test::eventually([&] { return handshake_done(x) && handshake_done(y); }, 60s))
      << x.process.output() << y.process.output();
  ASSERT_TRUE(sh("ip -n " + a + " link set veth0 down"));
  ASSERT_TRUE(test::eventually(
      [&] { return x.saw("sync-peer-disconnected", y.id) && y.saw("sync-peer-disconnected", x.id); }, 30s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sh("ip -n " + a + " link set veth0 up"));
  ASSERT_TRUE(sh("ip -n " + a + " route replace 224.0.0.0/4 dev veth0"));
  EXPECT_TRUE(
      test::eventually([&] { return x.logged("Reconnected to " + y.id) || y.logged("Reconnected to " + x.id); }, 90s));
  ASSERT_TRUE(test::eventually([&] { return x.events("sync-peer-connected", y.id).size() >= 2; }, 60s));
  std::this_thread::sleep_for(500ms);
  test::write_all(x.root() / "after.md", "after the outage\n");
  EXPECT_TRUE(test::eventually([&] { return test::read_all(y.root() / "after.md") == "after the outage\n"; }, 60s));
}

// An announcement of y's id at the address of an endpoint with another key: x's probe and its
// redials fail the handshake, back off, and x never reports y connected.
TEST_F(DevicesOnTheLan, AnImpostorAnnouncingATrustedIdIsNeverConnected) {
  if (!sh("/usr/bin/python3 -c 'import zeroconf'")) {
    VORN_SKIP_WITHOUT_PEER("python3-zeroconf is not installed");
  }
  // x redials y only when x's id sorts first.
  Device& self = x.id < y.id ? x : y;
  const Device& trusted = x.id < y.id ? y : x;
  members(self, trusted);
  Device impostor;
  impostor.name = "Impostor";
  launch(self, a, true);
  launch(impostor, b, false);
  const int port = (*impostor.process.event("ready"))["port"].get<int>();
  test::Child announce = test::Child::start({"ip", "netns", "exec", b, "/usr/bin/python3",
                                             std::string(VORN_SOURCE_DIR) + "/tests/integration/zeroconf_impostor.py",
                                             subnet + ".2", sync::lan_peer_id(trusted.key), std::to_string(port), "40"},
                                            outputs.path() / "impostor.txt");
  ASSERT_TRUE(test::eventually([&] { return self.saw("sync-peer-discovered", trusted.id); }, 30s))
      << self.process.output() << announce.output();
  EXPECT_TRUE(test::eventually(
      [&] {
        return self.logged("probe_peer: connect error for " + trusted.id + ": ") && self.logged(" (keeping peer)");
      },
      30s));
  ASSERT_TRUE(test::eventually([&] { return self.logged("Reconnect attempt 2 for " + trusted.id); }, 40s));
  const std::string log = self.log();
  EXPECT_NE(log.find("Reconnect to " + trusted.id + " failed: "), std::string::npos);
  EXPECT_FALSE(self.saw("sync-peer-connected", trusted.id));
  EXPECT_FALSE(self.saw("sync-peer-updated", trusted.id));
}

}  // namespace
}  // namespace vorn
