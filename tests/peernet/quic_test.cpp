// What only the QUIC endpoint has: keys proven in the TLS handshake, idle time-outs, the
// socket facing arbitrary datagrams.

#include <random>

#include <asio/experimental/awaitable_operators.hpp>

#include "harness.hpp"

namespace peertest {
namespace {

using namespace asio::experimental::awaitable_operators;

// Port 0 lets the system pick a free port, so tests read the real one back with local_address().
// Keep-alives are switched off here so that a quiet connection can reach the idle time-out; the
// keep-alive test switches them on again.
QuicConfig loopback(std::chrono::milliseconds idle = 30s) {
  QuicConfig c;
  c.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  c.idle_timeout = idle;
  c.keep_alive.reset();
  return c;
}

std::vector<std::string> all_protocols() {
  return {std::string(kSyncProtocol), std::string(kProbeProtocol), std::string(kTier2Protocol)};
}

// Key 3 is dialled at the address where key 2 listens. The dial must fail in the handshake, with a
// message naming both keys.
TEST(Quic, AnEndpointThatProvesAnotherKeyThanTheDialledOneIsRefused) {
  asio::io_context io;
  auto a = make_quic_endpoint(io.get_executor(), secret(1), all_protocols(), loopback());
  auto b = make_quic_endpoint(io.get_executor(), secret(2), all_protocols(), loopback());
  ASSERT_TRUE(a && b);
  auto expected = public_key_of(secret(3));  // the record says key 3 lives at b's address
  auto src = publish_static(**a, expected, *local_address(**b));
  run(io, [&]() -> asio::awaitable<void> {
    auto c = co_await (*a)->dial(expected, kSyncProtocol);
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().kind, ErrorKind::HandshakeFailed);
    EXPECT_EQ(c.error().message,
              "The peer proved the key " + (*b)->id() + " instead of the dialled key " + expected.to_hex() + ".");
    // The listener never offers such an attempt to accept() as a connection.
    auto inc = co_await with_timeout((*b)->accept(), 100ms, "none");
    // Two outcomes are accepted: accept() yields nothing within 100 ms, or it yields an attempt
    // whose handshake then fails.
    if (inc) {
      auto conn = co_await (*inc)->accept();
      EXPECT_FALSE(conn);
    }
    co_await (*a)->close();
    co_await (*b)->close();
  });
}

// Neither side sends application data after the handshake and keep-alives are off, so the 300 ms
// idle limit must end the connection. The server notices it in a pending accept_uni(), the client
// through closed().
TEST(Quic, ASilentConnectionEndsWithTheIdleTimeOutOnBothSides) {
  asio::io_context io;
  auto a = make_quic_endpoint(io.get_executor(), secret(1), all_protocols(), loopback(300ms));
  auto b = make_quic_endpoint(io.get_executor(), secret(2), all_protocols(), loopback(300ms));
  ASSERT_TRUE(a && b);
  auto src = publish_static(**a, (*b)->key(), *local_address(**b));
  run(io, [&]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(**b);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->accept_uni();  // nothing comes
      CO_ASSERT(!s);
      EXPECT_EQ(s.error().kind, ErrorKind::ConnectionLost);
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await (*a)->dial((*b)->key(), kProbeProtocol);
      CO_ASSERT_OK(c);
      auto why = co_await (*c)->closed();
      EXPECT_EQ(why.kind, ErrorKind::ConnectionLost);
      EXPECT_EQ(why.message, "The connection timed out: the peer sent nothing for too long.");
    };
    // With && both coroutines must finish, so the endpoints are closed only after each side has
    // seen the loss for itself.
    co_await (server() && client());
    co_await (*a)->close();
    co_await (*b)->close();
  });
}

// Random datagrams, some shaped like QUIC long-header packets, must neither crash the
// listener nor stop it from serving a real peer afterwards.
TEST(Quic, RandomDatagramsDoNotHurtAListeningEndpoint) {
  asio::io_context io;
  auto a = make_quic_endpoint(io.get_executor(), secret(1), all_protocols(), loopback());
  auto b = make_quic_endpoint(io.get_executor(), secret(2), all_protocols(), loopback());
  ASSERT_TRUE(a && b);
  auto target = *local_address(**b);
  asio::ip::udp::socket noise(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The fixed seed gives the same random sequence on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> d;
  for (int i = 0; i < 20000; ++i) {
    // Every seventh datagram may be up to 1500 bytes long, the others up to 64. Length 0 is
    // possible too.
    std::size_t n = std::uniform_int_distribution<std::size_t>(0, i % 7 == 0 ? 1500 : 64)(rng);
    d.resize(n);
    for (auto& x : d) x = static_cast<std::uint8_t>(byte(rng));
    // At least 6 bytes are needed because d[0] to d[5] are overwritten. With i = 6 the limit is
    // 64, so a datagram of 6 bytes or more gets the header and, i being even, is padded with zeros
    // to 1200 bytes. With i = 9 it gets the header but stays short.
    if (n >= 6 && i % 3 == 0) {
      d[0] = static_cast<std::uint8_t>(0xc0 | (d[0] & 0x0f));  // long header, Initial
      d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;                  // version 1
      d[5] = static_cast<std::uint8_t>(d[5] % 21);             // plausible connection id length
      if (n < 1200 && i % 2 == 0) d.resize(1200, 0);           // big enough to be an Initial
    }
    std::error_code ec;
    // The error is taken into ec and ignored, so a failed send does not throw and end the test.
    noise.send_to(asio::buffer(d), target, 0, ec);
    // Lets the endpoints work through what has arrived without blocking. If nothing ran until the
    // loop ended, the listener's receive buffer could fill and the system would drop the rest
    // unread.
    if (i % 500 == 0) io.poll();
  }
  auto src = publish_static(**a, (*b)->key(), target);
  run(io, [&]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      for (;;) {  // garbage that happened to look like an attempt fails; the real one comes
        auto inc = co_await (*b)->accept();
        CO_ASSERT_OK(inc);
        auto c = co_await (*inc)->accept();
        if (!c) continue;
        EXPECT_EQ((*c)->remote_key(), (*a)->key());
        auto s = co_await (*c)->accept_bi();
        CO_ASSERT_OK(s);
        auto all = co_await s->recv->read_to_end(100);
        CO_ASSERT_OK(all);
        CO_ASSERT_OK(co_await s->send->write_all(*all));
        CO_ASSERT_OK(co_await s->send->finish());
        // Holds the connection until the client has read the echo and closed it, since returning
        // would destroy c.
        co_await (*c)->closed();
        co_return;
      }
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await (*a)->dial((*b)->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send->write_all(pattern(50)));
      CO_ASSERT_OK(co_await s->send->finish());
      auto back = co_await s->recv->read_to_end(100);
      CO_ASSERT_OK(back);
      EXPECT_EQ(*back, pattern(50));
      (*c)->close(0, "done");
    };
    co_await (server() && client());
    co_await (*a)->close();
    co_await (*b)->close();
  });
}

// A keep-alive every 100 ms fits several times into the 600 ms idle limit, so the connection must
// outlive a pause longer than that limit.
TEST(Quic, KeepAlivesHoldAQuietConnectionOpenPastTheIdleTimeOut) {
  asio::io_context io;
  QuicConfig cfg = loopback(600ms);
  cfg.keep_alive = 100ms;
  auto a = make_quic_endpoint(io.get_executor(), secret(1), all_protocols(), cfg);
  auto b = make_quic_endpoint(io.get_executor(), secret(2), all_protocols(), cfg);
  ASSERT_TRUE(a && b);
  auto src = publish_static(**a, (*b)->key(), *local_address(**b));
  run(io, [&]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(**b);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->accept_uni();  // comes after three idle time-outs' worth of quiet
      CO_ASSERT_OK(s);
      auto all = co_await (*s)->read_to_end(10);
      CO_ASSERT_OK(all);
      EXPECT_EQ(all->size(), 3u);
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await (*a)->dial((*b)->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      // 1500 ms without stream data is more than twice the idle limit; without keep-alives the
      // stream opened afterwards would find the connection gone.
      asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
      co_await t.async_wait(asio::use_awaitable);
      auto s = co_await (*c)->open_uni();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await (*s)->write_all(pattern(3)));
      CO_ASSERT_OK(co_await (*s)->finish());
      co_await (*c)->closed();
    };
    // The client ends by waiting for a close that neither coroutine asks for. With || the server's
    // return is enough, and the client's wait is cancelled.
    co_await (server() || client());
    co_await (*a)->close();
    co_await (*b)->close();
  });
}

// Endpoint a stays open while b asks for the very address and port that a was given, so the bind
// must fail.
TEST(Quic, BindingAnAddressInUseFailsWithASentence) {
  asio::io_context io;
  auto a = make_quic_endpoint(io.get_executor(), secret(1), all_protocols(), loopback());
  ASSERT_TRUE(a);
  QuicConfig c = loopback();
  c.bind = *local_address(**a);
  auto b = make_quic_endpoint(io.get_executor(), secret(2), all_protocols(), c);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::Bind);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because the
  // port differs from run to run.
  EXPECT_EQ(b.error().message.rfind("Binding the endpoint to 127.0.0.1:", 0), 0u) << b.error().message;
}

}  // namespace
}  // namespace peertest
