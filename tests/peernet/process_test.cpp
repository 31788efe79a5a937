// Two endpoints in two processes on 127.0.0.1.

#include <sys/wait.h>

#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>

#include "harness.hpp"
#include "support/build_paths.hpp"

namespace peertest {
namespace {

// The peer's seed is 2, so the test knows which key to expect. The dialled peer ends with status 0
// only if it sees the connection closed with code 1.
TEST(QuicProcesses, DialByKeyEchoAndAUniStreamAcrossProcesses) {
  FILE* peer = ::popen((std::string(PEERNET_PEER_PATH) + " 2").c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[256] = {};
  // Blocks until the peer has bound its socket and flushed its READY line, so the port is known
  // before the dial.
  ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
  unsigned port = 0;
  char id[80] = {};
  // The width 79 leaves room for the terminating null in the 80-byte id.
  ASSERT_EQ(std::sscanf(line, "READY %u %79s", &port, id), 2) << line;
  auto key = EndpointKey::from_hex(id);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, public_key_of(secret(2)));

  asio::io_context io;
  QuicConfig cfg;
  cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto a = make_quic_endpoint(io.get_executor(), secret(1), {std::string(kSyncProtocol)}, cfg);
  ASSERT_TRUE(a);
  auto src = (*a)->address_lookup()->add_source("static");
  src->publish(*key, {PeerAddress{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(),
                                                          static_cast<unsigned short>(port))}});
  run(io, [&]() -> asio::awaitable<void> {
    // The dial names only the key; the address comes from the record published above.
    auto c = co_await (*a)->dial(*key, kSyncProtocol);
    CO_ASSERT_OK(c);
    EXPECT_EQ((*c)->remote_key(), *key);
    EXPECT_EQ((*c)->protocol(), kSyncProtocol);
    auto s = co_await (*c)->open_bi();
    CO_ASSERT_OK(s);
    Bytes msg = pattern(200'000);
    CO_ASSERT_OK(co_await s->send->write_all(msg));
    // The peer reads to the end of the stream before it echoes, so without this finish both sides
    // would wait.
    CO_ASSERT_OK(co_await s->send->finish());
    auto back = co_await s->recv->read_to_end(1 << 20);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == msg);
    auto u = co_await (*c)->accept_uni();
    CO_ASSERT_OK(u);
    auto note = co_await (*u)->read_to_end(512);
    CO_ASSERT_OK(note);
    EXPECT_EQ(std::string(note->begin(), note->end()), "hello from " + (*a)->id());
    (*c)->close(1, "structural delta lost");
    co_await (*a)->close();
  });
  // Waits for the peer to exit and returns its wait status, so it must follow the close made
  // inside run().
  int status = ::pclose(peer);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer process did not see code 1";
}

}  // namespace
}  // namespace peertest
