// The behaviour every endpoint implementation shares, run against each of them.

#include <atomic>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "harness.hpp"

namespace peertest {
namespace {

using namespace asio::experimental::awaitable_operators;

// Fixture for one implementation, chosen by the test parameter. A test calls pair() to get
// endpoints a and b, then drives both sides as coroutines inside run(), mostly joined by an
// awaitable operator. With && both sides must finish by themselves; with || the side that finishes
// first cancels the other, which suits a client that ends by waiting in closed() for a close that
// nobody sends.
class EndpointSuite : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") net = std::make_unique<MemoryNet>(io);
    else net = std::make_unique<QuicNet>(io);
  }
  // A pair of endpoints: a dials b.
  void pair(std::vector<std::string> protocols = {std::string(kSyncProtocol), std::string(kProbeProtocol),
                                                  std::string(kTier2Protocol)},
            Tuning t = {}) {
    // The keys come from fixed seeds, so a and b have the same identities in each run. The ASSERT
    // lines return from pair() only, not from the test that called it, and a and b are set only
    // after both endpoints were made.
    auto ra = net->make(secret(1), protocols, t);
    auto rb = net->make(secret(2), protocols, t);
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb) << rb.error().message;
    a = *ra;
    b = *rb;
    net->introduce(*a, *b);
    net->introduce(*b, *a);
  }
  // A test may leave a or b unset, for instance by building its endpoints itself or when pair()
  // fails, hence the null checks. close() is a coroutine, so the io context is run once more to
  // carry it out before the members are destroyed.
  void TearDown() override {
    if (a || b) {
      run(io, [this]() -> asio::awaitable<void> {
        if (a) co_await a->close();
        if (b) co_await b->close();
      });
    }
  }

  // Declared first so that it is destroyed last: the net and the endpoints are built on its
  // executor and go away before it.
  asio::io_context io;
  std::unique_ptr<Net> net;
  std::shared_ptr<Endpoint> a, b;
};

TEST_P(EndpointSuite, IdIsTheLowerHexPublicKey) {
  pair();
  // Two hex digits for each byte, so 64 characters stand for a 32-byte public key.
  EXPECT_EQ(a->id().size(), 64u);
  EXPECT_EQ(a->id(), public_key_of(secret(1)).to_hex());
  EXPECT_EQ(a->id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->id(), b->id());
}

TEST_P(EndpointSuite, DialByKeyEchoesOnABidirectionalStreamAndReadsAUniStreamToItsEnd) {
  pair();
  run(io, [this]() -> asio::awaitable<void> {
    auto server = [this]() -> asio::awaitable<void> {
      std::string protocol;
      auto c = co_await accept_one(*b, &protocol);
      CO_ASSERT_OK(c);
      EXPECT_EQ(protocol, kSyncProtocol);
      EXPECT_EQ((*c)->protocol(), kSyncProtocol);
      EXPECT_EQ((*c)->remote_key(), a->key());
      auto s = co_await (*c)->accept_bi();
      CO_ASSERT_OK(s);
      // The message is read in two ways on one stream: read_exact takes the first 4 bytes and
      // read_to_end the other 99,996. Joined again they must equal what the client sent, so a byte
      // lost or repeated between the two calls shows up in the echo.
      Bytes head(4);
      CO_ASSERT_OK(co_await s->recv->read_exact(head));
      auto rest = co_await s->recv->read_to_end(1 << 20);
      CO_ASSERT_OK(rest);
      head.insert(head.end(), rest->begin(), rest->end());
      CO_ASSERT_OK(co_await s->send->write_all(head));
      CO_ASSERT_OK(co_await s->send->finish());
      CO_ASSERT_OK(co_await send_uni(**c, pattern(300, 9)));
      // Keeps the server's handle on the connection until the client has read the echo and the
      // note and closes. As the sides are joined with &&, the test ends only after this wait
      // returns.
      co_await (*c)->closed();
    };
    auto client = [this]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      EXPECT_EQ((*c)->remote_key(), b->key());
      EXPECT_EQ((*c)->protocol(), kSyncProtocol);
      auto s = co_await (*c)->open_bi();
      CO_ASSERT_OK(s);
      Bytes msg = pattern(100'000);
      CO_ASSERT_OK(co_await s->send->write_all(msg));
      CO_ASSERT_OK(co_await s->send->finish());
      Bytes echo(msg.size());
      CO_ASSERT_OK(co_await s->recv->read_exact(echo));
      EXPECT_EQ(echo, msg);
      // The whole echo has been read, so what is left must be a clean end of stream: an empty
      // result, not an error and not extra bytes.
      auto end = co_await s->recv->read_to_end(10);
      CO_ASSERT_OK(end);
      EXPECT_TRUE(end->empty());
      auto u = co_await (*c)->accept_uni();
      CO_ASSERT_OK(u);
      auto note = co_await (*u)->read_to_end(512);
      CO_ASSERT_OK(note);
      EXPECT_EQ(*note, pattern(300, 9));
      (*c)->close(0, "done");
    };
    co_await (server() && client());
  });
}

TEST_P(EndpointSuite, ProtocolIdentifiersAreComparedByteForByte) {
  pair({std::string(kSyncProtocol), std::string(kTier2Protocol)});
  run(io, [this]() -> asio::awaitable<void> {
    // Near misses of identifiers that b accepts. The second, for example, is "vorn/tier2/1" with a
    // slash in front. Each must fail in the handshake, with the refused identifier in the message.
    for (std::string_view bad : {"/vorn-sync/2", "/vorn/tier2/1", "vorn-sync/1", "/VORN-SYNC/1"}) {
      auto c = co_await a->dial(b->key(), bad);
      CO_ASSERT(!c);
      EXPECT_EQ(c.error().kind, ErrorKind::HandshakeFailed) << bad;
      EXPECT_NE(c.error().message.find(std::string(bad)), std::string::npos) << c.error().message;
    }
    // The refused attempts never reach accept(): the next attempt that does is the good one.
    auto server = [this]() -> asio::awaitable<void> {
      std::string protocol;
      auto c = co_await accept_one(*b, &protocol);
      CO_ASSERT_OK(c);
      EXPECT_EQ(protocol, kTier2Protocol);
      (*c)->close(0, "seen");
    };
    auto client = [this]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kTier2Protocol);
      CO_ASSERT_OK(c);
      EXPECT_EQ((*c)->protocol(), "vorn/tier2/1");
      co_await (*c)->closed();
    };
    co_await (server() && client());
  });
}

TEST_P(EndpointSuite, DiallingAKeyNobodyHoldsFails) {
  pair();
  run(io, [this]() -> asio::awaitable<void> {
    // A well-formed key that was introduced to nobody. The dial has no address to try, so it fails
    // with NoAddress and names the key in hex.
    auto stranger = public_key_of(secret(99));
    auto c = co_await a->dial(stranger, kSyncProtocol);
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().kind, ErrorKind::NoAddress);
    EXPECT_NE(c.error().message.find(stranger.to_hex()), std::string::npos);
  });
}

TEST_P(EndpointSuite, AWriterWaitsWhileThePeerDoesNotRead) {
  // The window bounds what can be in flight without a reader. For QUIC the same 64 KiB also sets
  // the send buffer, and the connection window becomes 256 KiB, all far below the 1 MiB checked at
  // the end.
  pair({std::string(kSyncProtocol)}, Tuning{.window = 64 * 1024});
  run(io, [this]() -> asio::awaitable<void> {
    std::shared_ptr<Connection> server_conn;
    std::unique_ptr<RecvStream> server_recv;
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      server_conn = *c;
      auto s = co_await server_conn->accept_bi();
      CO_ASSERT_OK(s);
      server_recv = std::move(s->recv);  // held, never read until later
    };
    // Both sides run one after the other in this single coroutine. That works because the dial
    // completes before b has accepted the connection, and server() is awaited only when a stream
    // is already waiting for it.
    auto c = co_await a->dial(b->key(), kSyncProtocol);
    CO_ASSERT_OK(c);
    auto s = co_await (*c)->open_bi();
    CO_ASSERT_OK(s);
    Bytes first(10);
    CO_ASSERT_OK(co_await s->send->write_all(first));  // opens the stream on the far side
    co_await server();
    CO_ASSERT(server_recv);
    Bytes big = pattern(8 * 1024 * 1024);
    // 8 MiB cannot fit in the windows while nobody reads, so the write has to be still waiting
    // when the 300 ms are over. A write that succeeded here would mean that the data was buffered
    // somewhere.
    auto w = co_await with_timeout(s->send->write_all(big), 300ms, "write timed out");
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().kind, ErrorKind::TimedOut);
    // Now the reader drains what was accepted; the writer was not left holding 8 MiB.
    Bytes got(10);
    CO_ASSERT_OK(co_await server_recv->read_exact(got));
    std::size_t drained = 0;
    Bytes buf(1 << 16);
    // The stream was never finished, so there is no end to read up to. The loop takes whatever
    // arrives and stops when a read fails, which includes 200 ms without data.
    for (;;) {
      auto n = co_await with_timeout(server_recv->read_some(buf), 200ms, "idle");
      if (!n) break;
      drained += *n;
    }
    EXPECT_LT(drained, 1u * 1024 * 1024) << "the sender buffered without bound";
  });
}

TEST_P(EndpointSuite, FlowControlStillMovesEverythingWhenTheReaderIsSlowerThanTheWriter) {
  pair({std::string(kSyncProtocol)}, Tuning{.window = 32 * 1024});
  run(io, [this]() -> asio::awaitable<void> {
    // 3 MiB is 96 windows of 32 KiB, and the extra 17 bytes make the last piece a partial one. The
    // transfer completes only if the window is opened again each time the reader has made room.
    Bytes msg = pattern(3 * 1024 * 1024 + 17);
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->accept_uni();
      CO_ASSERT_OK(s);
      // The limit equals the message size, which is allowed: only a stream longer than the limit
      // is refused.
      auto all = co_await (*s)->read_to_end(msg.size());
      CO_ASSERT_OK(all);
      EXPECT_TRUE(*all == msg);
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(co_await send_uni(**c, msg));
      co_await (*c)->closed();
    };
    // The server returns once it has compared the data, and that ends the client, which would
    // otherwise wait in closed() for good. The client waits there so that its handle on the
    // connection lives until everything was read.
    co_await (server() || client());
  });
}

// Frames written one after another, small ones that are gathered before they are sent and large
// ones that wait for room in the send buffer, in single writes and in two-part writes: the reader
// gets every byte, in order.
TEST_P(EndpointSuite, FramesWrittenBackToBackArriveInOrder) {
  pair({std::string(kSyncProtocol)}, Tuning{.window = 64 * 1024});
  // There are nine sizes and the writes alternate between one part and two, so each size goes out
  // in both forms over the rounds: size 1 is frame 0, written whole, and later frame 9, written in
  // two parts.
  const std::size_t sizes[] = {1, 3, 100, 1500, 20000, 70000, 5, 200000, 64 * 1024};
  Bytes expected;
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < 400; ++i) {
    // The frame number is the salt, so neighbouring frames hold different bytes and a swap would
    // be noticed even between frames of equal length.
    frames.push_back(pattern(sizes[i % std::size(sizes)], static_cast<std::uint8_t>(i)));
    expected.insert(expected.end(), frames.back().begin(), frames.back().end());
  }
  run(io, [&]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->accept_uni();
      CO_ASSERT_OK(s);
      auto all = co_await (*s)->read_to_end(expected.size());
      CO_ASSERT_OK(all);
      EXPECT_EQ(all->size(), expected.size());
      EXPECT_TRUE(*all == expected) << "the bytes differ or came out of order";
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->open_uni();
      CO_ASSERT_OK(s);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        std::span<const std::uint8_t> f(frames[i]);
        if (i % 2 == 0) {
          CO_ASSERT_OK(co_await (*s)->write_all(f));
        } else {
          // The halves need not be equal or even filled: a 1-byte frame gives an empty first part
          // and a second part of 1 byte, a 5-byte frame gives 2 and 3.
          auto w = co_await (*s)->write_all_parts(f.first(f.size() / 2), f.subspan(f.size() / 2));
          CO_ASSERT(w.has_value());
        }
      }
      CO_ASSERT_OK(co_await (*s)->finish());
      co_await (*c)->closed();
    };
    co_await (server() || client());
  });
}

TEST_P(EndpointSuite, ReadLimitsAndEarlyEnds) {
  pair();
  run(io, [this]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      // 1: 513 bytes against a 512-byte limit. 2: exactly 512. 3: 5 bytes for a read of 8.
      auto s1 = co_await (*c)->accept_uni();
      CO_ASSERT_OK(s1);
      // Going over the limit fails this read alone. The connection stays usable, as the next two
      // streams are accepted on it.
      auto r1 = co_await (*s1)->read_to_end(512);
      CO_ASSERT(!r1);
      EXPECT_EQ(r1.error().kind, ErrorKind::TooLong);
      EXPECT_EQ(r1.error().message, "The stream is longer than the limit of 512 bytes.");
      auto s2 = co_await (*c)->accept_uni();
      CO_ASSERT_OK(s2);
      auto r2 = co_await (*s2)->read_to_end(512);
      CO_ASSERT_OK(r2);
      EXPECT_EQ(r2->size(), 512u);
      auto s3 = co_await (*c)->accept_uni();
      CO_ASSERT_OK(s3);
      Bytes eight(8);
      // The client finished the stream after 5 bytes, so the read can never be filled. It fails
      // with StreamEnded and reports both counts instead of returning a short result.
      auto r3 = co_await (*s3)->read_exact(eight);
      CO_ASSERT(!r3);
      EXPECT_EQ(r3.error().kind, ErrorKind::StreamEnded);
      EXPECT_EQ(r3.error().message, "The stream ended after 5 of 8 bytes.");
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kProbeProtocol);
      CO_ASSERT_OK(c);
      // The server tells the streams apart only by their order, so they are sent strictly one
      // after another, in the order in which it checks them.
      for (std::size_t n : {513u, 512u, 5u}) {
        CO_ASSERT_OK(co_await send_uni(**c, pattern(n)));
      }
      co_await (*c)->closed();
    };
    co_await (server() || client());
  });
}

TEST_P(EndpointSuite, StopAndResetCarryTheirCodes) {
  pair();
  run(io, [this]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->accept_bi();
      CO_ASSERT_OK(s);
      Bytes four(4);
      // Reading these bytes first makes sure that the client has opened the stream and is writing
      // before it is told to stop.
      CO_ASSERT_OK(co_await s->recv->read_exact(four));
      s->recv->stop(1);  // ask the client to stop sending
      // The client abandons the stream it reads from us: our writes then fail.
      Result<void> w;
      // w starts out as a success, so the loop runs until a write fails. The client's stop takes
      // time to arrive, and writes made before that may still succeed; the count of 1000 only
      // keeps the loop from running forever.
      for (int i = 0; i < 1000 && w; ++i) w = co_await s->send->write_all(pattern(1024));
      CO_ASSERT(!w);
      EXPECT_EQ(w.error().kind, ErrorKind::StreamStopped);
      // The QUIC stack does not tell a sender the code of the peer's STOP_SENDING.
      if (!net->is_quic()) {
        EXPECT_EQ(w.error().code, std::optional<std::uint64_t>(9));
      }
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kTier2Protocol);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send->write_all(pattern(4)));
      Result<void> w;
      // Same scheme on this side: the writes go on until the server's stop(1) has arrived. Only
      // after that failure does the client call stop(9), which is what ends the server's loop, so
      // the two stops happen in a fixed order.
      for (int i = 0; i < 10000 && w; ++i) w = co_await s->send->write_all(pattern(4096));
      CO_ASSERT(!w);
      EXPECT_EQ(w.error().kind, ErrorKind::StreamStopped);
      if (!net->is_quic()) {
        EXPECT_EQ(w.error().message, "The peer stopped reading the stream with code 1.");
      }
      s->recv->stop(9);
      co_await (*c)->closed();
    };
    co_await (server() || client());
  });
}

TEST_P(EndpointSuite, AResetStreamFailsTheReaderWithTheCode) {
  pair();
  run(io, [this]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->accept_uni();
      CO_ASSERT_OK(s);
      // The buffer is far larger than the 1000 bytes that are sent, so the read is bound to be
      // unfinished when the reset comes. The stream is not finished by the writer, so the reader
      // must see StreamReset with code 4 and not StreamEnded.
      Bytes buf(1 << 20);
      Result<void> r = co_await (*s)->read_exact(buf);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().kind, ErrorKind::StreamReset);
      EXPECT_EQ(r.error().code, std::optional<std::uint64_t>(4));
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->open_uni();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await (*s)->write_all(pattern(1000)));
      (*s)->reset(4);
      co_await (*c)->closed();
    };
    co_await (server() || client());
  });
}

TEST_P(EndpointSuite, ClosingOneSideEndsTheOthersReadsWithTheCodeAndReason) {
  pair();
  run(io, [this]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->accept_bi();
      CO_ASSERT_OK(s);
      Bytes buf(100);
      auto r = co_await s->recv->read_exact(buf);  // waits: the client sends only 3 bytes
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().kind, ErrorKind::ConnectionClosed);
      EXPECT_EQ(r.error().code, std::optional<std::uint64_t>(1));
      EXPECT_EQ(r.error().message, "The peer closed the connection with code 1: structural delta lost.");
      // The close is remembered: an operation started after it fails in the same way as the one it
      // interrupted, and closed() still hands out the code.
      auto again = co_await (*c)->accept_bi();
      CO_ASSERT(!again);
      EXPECT_EQ(again.error().kind, ErrorKind::ConnectionClosed);
      auto why = co_await (*c)->closed();
      EXPECT_EQ(why.code, std::optional<std::uint64_t>(1));
      EXPECT_TRUE((*c)->close_reason().has_value());
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      auto s = co_await (*c)->open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send->write_all(pattern(3)));
      // The pause gives the server time to accept the stream and wait in its read. Without it the
      // close could arrive before the stream does, and accept_bi() on the server would fail
      // instead of the read.
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      (*c)->close(1, "structural delta lost");
      Bytes one(1);
      // The side that closed gets the same error kind as its peer, but the message says that the
      // close was made here.
      auto r = co_await s->recv->read_exact(one);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().kind, ErrorKind::ConnectionClosed);
      EXPECT_EQ(r.error().message, "The connection was closed on this side with code 1: structural delta lost.");
    };
    co_await (server() && client());
  });
}

TEST_P(EndpointSuite, ManyConnectionsAndStreamsAtOnce) {
  pair();
  constexpr int kConns = 6, kStreams = 20;
  std::vector<std::shared_ptr<Endpoint>> clients;
  for (int i = 0; i < kConns; ++i) {
    // Seeds 10 to 15 keep these clients distinct from a and b. Only the clients learn an address:
    // b accepts them without having been told about them.
    auto e = net->make(secret(static_cast<std::uint8_t>(10 + i)), {std::string(kSyncProtocol)});
    ASSERT_TRUE(e) << e.error().message;
    net->introduce(**e, *b);
    clients.push_back(*e);
  }
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int served = 0;
    // This coroutine runs detached, so it owns what it uses: the stream is a parameter held in its
    // own frame, and the lambda captures nothing that could go away.
    auto echo_stream = [](BiStream s) -> asio::awaitable<void> {
      auto all = co_await s.recv->read_to_end(1 << 20);
      if (!all) co_return;
      (void)co_await s.send->write_all(*all);
      (void)co_await s.send->finish();
    };
    auto serve = [&, echo_stream](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await c->accept_bi();
        // Accepting fails once the connection is closed, and that is how this endless loop ends.
        if (!s) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
      }
    };
    auto acceptor = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kConns; ++i) {
        auto c = co_await accept_one(*b);
        CO_ASSERT_OK(c);
        ++served;
        asio::co_spawn(ex, serve(*c), asio::detached);
      }
    };
    asio::co_spawn(ex, acceptor(), asio::detached);
    // A plain int is enough, since run() drives all these coroutines on a single thread.
    int ok = 0;
    auto one_stream = [&](std::shared_ptr<Connection> c, int n) -> asio::awaitable<void> {
      auto s = co_await c->open_bi();
      if (!s) co_return;
      // Length and content both depend on n: stream 0 carries 1000 bytes and stream 19 carries
      // 1703. An echo that came back on the wrong stream would not compare equal.
      Bytes msg = pattern(1000 + static_cast<std::size_t>(n) * 37, static_cast<std::uint8_t>(n));
      if (!co_await s->send->write_all(msg) || !co_await s->send->finish()) co_return;
      auto back = co_await s->recv->read_to_end(1 << 20);
      if (back && *back == msg) ++ok;
    };
    auto one_conn = [&](std::shared_ptr<Endpoint> e) -> asio::awaitable<void> {
      auto c = co_await e->dial(b->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      std::vector<asio::awaitable<void>> ops;
      // Run the streams side by side.
      int pending = kStreams;
      // A timer that does not expire by itself serves as an event: the last stream to end cancels
      // it, which wakes the wait below. The coroutine must not return earlier, as the completion
      // handlers refer to its locals.
      asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
      for (int i = 0; i < kStreams; ++i)
        asio::co_spawn(ex, one_stream(*c, i), [&](std::exception_ptr) {
          if (--pending == 0) all_done.cancel();
        });
      // The cancelled wait reports operation_aborted. Taking it as an error code keeps it from
      // being thrown as an exception here.
      std::error_code ec;
      co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    int conns_left = kConns;
    asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
    for (auto& e : clients)
      asio::co_spawn(ex, one_conn(e), [&](std::exception_ptr) {
        if (--conns_left == 0) finished.cancel();
      });
    std::error_code ec;
    co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // 6 connections with 20 streams each: all 120 echoes must have matched. A stream that failed
    // early has simply not been counted.
    EXPECT_EQ(ok, kConns * kStreams);
    EXPECT_EQ(served, kConns);
    for (auto& e : clients) co_await e->close();
  });
}

TEST_P(EndpointSuite, ClosingTheEndpointEndsAcceptAndItsConnections) {
  pair();
  run(io, [this]() -> asio::awaitable<void> {
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await accept_one(*b);
      CO_ASSERT_OK(c);
      // close() is awaited, so the endpoint is already closed when accept() is called on it below.
      co_await b->close(0, "shutting down");
      auto next = co_await b->accept();
      CO_ASSERT(!next);
      EXPECT_EQ(next.error().kind, ErrorKind::EndpointClosed);
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await a->dial(b->key(), kSyncProtocol);
      CO_ASSERT_OK(c);
      // Nobody opens this stream. The call is there to be waiting when b shuts down, and the
      // reason given to the endpoint's close must reach this connection.
      auto s = co_await (*c)->accept_uni();
      CO_ASSERT(!s);
      EXPECT_EQ(s.error().kind, ErrorKind::ConnectionClosed);
      EXPECT_NE(s.error().message.find("shutting down"), std::string::npos) << s.error().message;
    };
    co_await (server() && client());
  });
}

TEST_P(EndpointSuite, ADialCanBeGivenATimeLimit) {
  pair();
  // Silence is produced differently for each implementation: the memory network is told that b
  // cannot be reached, while QUIC sends to a real socket that never replies. The QUIC branch
  // returns early, so the code after it runs for the memory network only.
  if (auto* m = dynamic_cast<MemoryNet*>(net.get())) {
    m->network().set_reachable(b->key(), false);
  } else {
    // A key whose address answers nothing: a socket bound but never read.
    asio::ip::udp::socket mute(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Both the source and the socket must outlive the dial. Dropping the source would withdraw the
    // address, and the dial would then fail for lack of one rather than time out.
    auto src = a->address_lookup()->add_source("mute");
    auto ghost = public_key_of(secret(77));
    src->publish(ghost, {PeerAddress{mute.local_endpoint()}});
    run(io, [&]() -> asio::awaitable<void> {
      auto c = co_await with_timeout(a->dial(ghost, kSyncProtocol), 200ms, "Connection timed out");
      CO_ASSERT(!c);
      EXPECT_EQ(c.error().kind, ErrorKind::TimedOut);
    });
    return;
  }
  run(io, [this]() -> asio::awaitable<void> {
    auto c = co_await with_timeout(a->dial(b->key(), kSyncProtocol), 50ms, "Connection timed out");
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(c.error().message, "Connection timed out");
  });
}

TEST_P(EndpointSuite, CancellingAnAcceptFromTheCallersOwnStrandEndsIt) {
  // Callers run on a strand of their own while other threads run the endpoint's strand; their
  // cancellation is handed to the endpoint's strand and ends each accept, whether it came before
  // the accept began or while it waits.
  pair();
  constexpr int kCallers = 20;
  auto caller = asio::make_strand(io);
  // A signal can be neither copied nor moved, and the bound slots refer to it, so each has its own
  // allocation that stays put while the vector grows.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::atomic<int> ended{0}, cancelled{0};
  for (int i = 0; i < kCallers; ++i) {
    auto& signal = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    auto accept = [this]() -> asio::awaitable<bool> {
      auto r = co_await b->accept();
      co_return !r && r.error().kind == ErrorKind::Cancelled;
    };
    auto done = [&](std::exception_ptr e, bool was_cancelled) {
      if (e) {  // cancelled before the accept began: the caller's next co_await throws
        try {
          std::rethrow_exception(e);
        } catch (const asio::system_error& ex) {
          was_cancelled = ex.code() == asio::error::operation_aborted;
        } catch (...) {
        }
      }
      // The counters are atomic because the test's own thread reads them as well. Only the call
      // that brings ended to kCallers stops the io context.
      if (was_cancelled) ++cancelled;
      if (++ended == kCallers) io.stop();
    };
    asio::co_spawn(caller, accept, asio::bind_cancellation_slot(signal.slot(), done));
  }
  // Most accepts are waiting by then; an earlier cancellation ends an accept all the same.
  asio::steady_timer later(caller, 20ms);
  later.async_wait([&](std::error_code) {
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  });
  asio::steady_timer deadline(io, 30s);
  // A safeguard against hanging: if some accept never ends, the context is stopped after 30
  // seconds and the counts below fail.
  deadline.async_wait([&](std::error_code ec) {
    if (!ec) io.stop();
  });
  std::vector<std::thread> threads;
  // Three extra threads and this one run the context together, so the callers' strand and the
  // endpoint's strand can really be active at the same time.
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  // A stopped context returns from run() at once. TearDown still has to run the closing of a and b
  // on it.
  io.restart();
  EXPECT_EQ(ended.load(), kCallers);
  EXPECT_EQ(cancelled.load(), kCallers);
}

// The parameter itself is used as the suffix of each test name, so a failure shows which
// implementation it belongs to.
INSTANTIATE_TEST_SUITE_P(Impl, EndpointSuite, ::testing::Values(std::string("memory"), std::string("quic")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace peertest
