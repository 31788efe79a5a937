// What a peer can make this device hold before it is trusted: the PIN messages and the space
// negotiation read frames of a few dozen bytes and a few KiB; a longer frame closes the
// connection before its body is read.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "sync/session/file_io.hpp"
#include "sync/wire/protocol.hpp"
#include "util/log.hpp"

namespace vorn::sessions_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// This process's resident memory in KiB (VmRSS of /proc/self/status).
std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      fields >> kib;
      return kib;
    }
  }
  return 0;
}

// A frame header declaring `length` bytes, and no body.
std::array<std::uint8_t, 4> header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::size_t refusals_naming(const log::Capture& capture, const std::string& peer) {
  std::size_t n = 0;
  for (const auto& e : capture.entries()) {
    if (e.code != "peer_message_too_large" || e.message.find(peer) == std::string::npos) continue;
    for (const auto& [key, value] : e.fields) n += key == "peer" && value == peer;
  }
  return n;
}

class PreTrust : public TwoDevices, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    start(a, 1, false, "", "", GetParam());
    start(b, 2, true, "space-1", "Plans", GetParam());
    make_space(b.space.path(), "space-1", "Plans");
    discover(a, b);
    // Every connection reaches the responder's first read, however many pair at once.
    b.manager->settings.max_pin_flows = 1000;
  }

  void TearDown() override {
    // Streams and connections go on the runtime, as they came.
    auto drop = [](std::vector<std::shared_ptr<peernet::Connection>> c,
                   std::vector<peernet::BiStream> s) -> asio::awaitable<void> {
      s.clear();
      c.clear();
      co_return;
    };
    run(drop(std::move(connections), std::move(streams)));
  }

  // Dials b `count` times; on each connection opens a stream and writes `bytes` to it. The
  // connections stay open until the test ends; answers the number dialled so far.
  std::size_t send_on_new_connections(int count, std::vector<std::uint8_t> bytes) {
    auto task = [this, count, bytes]() -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        auto conn = co_await a.endpoint->dial(b.endpoint->key(), peernet::kSyncProtocol);
        if (!conn) continue;
        auto stream = co_await (*conn)->open_bi();
        if (!stream) continue;
        (void)co_await stream->send->write_all(bytes);
        streams.push_back(std::move(*stream));
        connections.push_back(std::move(*conn));
      }
    };
    run(task());
    return connections.size();
  }

  bool all_closed() const {
    for (const auto& c : connections) {
      if (!c->close_reason()) return false;
    }
    return true;
  }

  std::vector<std::shared_ptr<peernet::Connection>> connections;
  std::vector<peernet::BiStream> streams;
};

// Sixty-four unpaired connections, each sending only a header that declares 64 MiB, are
// closed at the PIN responder's first read, and the device takes no memory for them.
TEST_P(PreTrust, UnpairedConnectionsDeclaringHugeFramesTakeNoMemory) {
  log::Capture capture;
  const auto huge = header(static_cast<std::uint32_t>(sync::kMaxFrameLen));
  // One round first, so that what the transport sets up once is in the baseline.
  ASSERT_EQ(send_on_new_connections(1, {huge.begin(), huge.end()}), 1u);
  EXPECT_TRUE(eventually([&] { return refusals_naming(capture, a.id()) == 1; }));
  const std::size_t before = resident_kib();

  EXPECT_EQ(send_on_new_connections(64, {huge.begin(), huge.end()}), 65u);
  EXPECT_TRUE(eventually([&] { return refusals_naming(capture, a.id()) == 65; }))
      << refusals_naming(capture, a.id()) << " refusals";
  const std::size_t after = resident_kib();
  if (!kSanitized) {
    // AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer maps shadow memory
    // for what the threads touch: under either, the growth says nothing here.
    EXPECT_LT(after, before + 16 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";
  }
  // b closed each connection; nobody was asked for a PIN.
  EXPECT_TRUE(eventually([&] { return all_closed(); }));
  EXPECT_EQ(b.events.count("sync-pin-verify"), 0u);
}

// A trusted peer's negotiation messages are a few KiB at most: a longer first message closes
// the connection with a line naming the peer, before its body is read.
TEST_P(PreTrust, ANegotiationMessageAboveItsLimitClosesTheConnection) {
  trust(b, a);
  log::Capture capture;
  // A GuestHello whose payload (ignored by its decoder) makes the frame 9,005 bytes.
  sync::WireBytes guest_hello = {17, 0, 0, 0x23, 0x28};
  guest_hello.resize(5 + 9000, 0);
  const auto length = header(static_cast<std::uint32_t>(guest_hello.size()));
  std::vector<std::uint8_t> frame(length.begin(), length.end());
  frame.insert(frame.end(), guest_hello.begin(), guest_hello.end());
  ASSERT_EQ(send_on_new_connections(1, frame), 1u);
  EXPECT_TRUE(eventually([&] { return refusals_naming(capture, a.id()) == 1; }));
  EXPECT_TRUE(eventually([&] { return all_closed(); }));
  for (const auto& e : capture.entries()) {
    EXPECT_EQ(e.message.find("we are host"), std::string::npos) << e.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, PreTrust, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) { return info.param == Transport::Memory ? "Memory" : "Quic"; });

}  // namespace
}  // namespace vorn::sessions_test
