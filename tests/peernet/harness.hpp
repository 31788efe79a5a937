/*
 * Gives the endpoint tests one interface over two transports, together with the helpers they
 * share. A test makes endpoints through Net, introduces them to each other, and passes a coroutine
 * to run(), which drives the io context until it ends. Inside coroutines the CO_ASSERT macros
 * stand in for gtest's ASSERT macros, and pattern() supplies data that can be checked.
 */
#pragma once

// Runs the same cases against the in-memory twin and the QUIC endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "peernet/address_lookup.hpp"
#include "peernet/memory.hpp"
#include "peernet/peernet.hpp"
#include "peernet/quic.hpp"
#include "peernet/timeout.hpp"

namespace peertest {

using namespace vorn::peernet;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Tells `dialler` that `key` is reached at `at`; the record lasts as long as the returned source.
inline std::unique_ptr<AddressSource> publish_static(Endpoint& dialler, const EndpointKey& key,
                                                     const asio::ip::udp::endpoint& at) {
  auto src = dialler.address_lookup()->add_source("static");
  src->publish(key, {PeerAddress{at}});
  return src;
}

// Accepts one attempt on `ep` and completes its handshake.
inline asio::awaitable<Result<std::shared_ptr<Connection>>> accept_one(Endpoint& ep, std::string* protocol = nullptr) {
  auto inc = co_await ep.accept();
  if (!inc) co_return std::unexpected(inc.error());
  if (protocol) *protocol = (*inc)->protocol();
  co_return co_await (*inc)->accept();
}

// Opens a unidirectional stream on `c`, writes `data` and finishes it; the first failure.
inline asio::awaitable<Result<void>> send_uni(Connection& c, std::span<const std::uint8_t> data) {
  auto s = co_await c.open_uni();
  if (!s) co_return std::unexpected(s.error());
  if (auto w = co_await (*s)->write_all(data); !w) co_return w;
  co_return co_await (*s)->finish();
}

// gtest's ASSERT macros leave with a plain return, which a coroutine may not contain. This one
// records the failure and uses co_return, so it fits only coroutines that return no value.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

#define CO_ASSERT_OK(res)                                         \
  do {                                                            \
    if (!(res)) {                                                 \
      ADD_FAILURE() << #res " failed: " << (res).error().message; \
      co_return;                                                  \
    }                                                             \
  } while (0)

// The same n gives the same key each time, so tests can name identities by number.
inline SecretKey secret(std::uint8_t n) {
  SecretKey s;
  s.seed.fill(n);
  return s;
}

// The shift makes each block of 512 bytes differ from the one before: with salt 7, byte 0 is 7 and
// byte 512 is 6, though the product alone would give both the same value.
inline Bytes pattern(std::size_t n, std::uint8_t salt = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + salt) ^ (i >> 9));
  return b;
}

// Zero leaves a setting at its default. MemoryNet does not use idle_timeout.
struct Tuning {
  std::size_t window = 0;       // 0: the implementation's default
  std::size_t max_streams = 0;  // 0: default
  std::chrono::milliseconds idle_timeout{0};
};

class Net {
 public:
  virtual ~Net() = default;
  virtual Result<std::shared_ptr<Endpoint>> make(const SecretKey& s, std::vector<std::string> protocols,
                                                 Tuning t = {}) = 0;
  // Lets `dialler` find `target` by key.
  virtual void introduce(Endpoint& dialler, const Endpoint& target) = 0;
  virtual bool is_quic() const = 0;
};

class MemoryNet final : public Net {
 public:
  explicit MemoryNet(asio::io_context& io) : net_(MemoryNetwork::create(io.get_executor())) {}
  Result<std::shared_ptr<Endpoint>> make(const SecretKey& s, std::vector<std::string> protocols, Tuning t) override {
    MemoryConfig c;
    if (t.window) c.stream_window = t.window;
    if (t.max_streams) c.max_streams = t.max_streams;
    return net_->make_endpoint(s, std::move(protocols), c);
  }
  // Nothing to publish: endpoints made on the same network find each other by key.
  void introduce(Endpoint&, const Endpoint&) override {}
  bool is_quic() const override { return false; }
  MemoryNetwork& network() { return *net_; }

 private:
  std::shared_ptr<MemoryNetwork> net_;
};

class QuicNet final : public Net {
 public:
  explicit QuicNet(asio::io_context& io) : io_(io) {}
  Result<std::shared_ptr<Endpoint>> make(const SecretKey& s, std::vector<std::string> protocols, Tuning t) override {
    QuicConfig c;
    // Port 0 lets the system pick a free port, so endpoints do not collide; introduce() reads the
    // real one later.
    c.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    if (t.window) {
      c.stream_window = t.window;
      c.connection_window = t.window * 4;
      c.send_buffer = t.window;
    }
    if (t.max_streams) c.max_streams = t.max_streams;
    if (t.idle_timeout.count()) c.idle_timeout = t.idle_timeout;
    return make_quic_endpoint(io_.get_executor(), s, std::move(protocols), c);
  }
  void introduce(Endpoint& dialler, const Endpoint& target) override {
    // The source is kept because the record lasts only as long as it does.
    sources_.push_back(publish_static(dialler, target.key(), *local_address(target)));
  }
  bool is_quic() const override { return true; }

 private:
  asio::io_context& io_;
  std::vector<std::unique_ptr<AddressSource>> sources_;
};

// Runs the coroutine to its end on io (failing the test when it takes more than a minute,
// which only happens when something hangs).
inline void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "exception: " << ex.what();
      }
    }
    // Without this, io.run() would go on until the guard timer expired.
    io.stop();
  });
  asio::steady_timer guard(io, 60s);
  guard.async_wait([&](std::error_code ec) {
    // A guard that is destroyed unexpired reports an error code here, possibly in a later run on
    // the same context, and must not count as a hang.
    if (!ec) {
      ADD_FAILURE() << "the test hung";
      io.stop();
    }
  });
  io.run();
  // Clears the stopped state so that the same context can be run again, as TearDown does.
  io.restart();
  EXPECT_TRUE(done);
}

}  // namespace peertest
