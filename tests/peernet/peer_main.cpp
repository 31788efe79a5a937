// A peer in a process of its own for the two-process test: binds 127.0.0.1, prints
// "READY <port> <id>", echoes one bidirectional stream of the first connection, sends one
// unidirectional stream, and exits when the connection ends (status 0 when all went well).

#include <cstdio>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "peernet/quic.hpp"

using namespace vorn::peernet;

int main(int argc, char** argv) {
  SecretKey secret;
  secret.seed.fill(static_cast<std::uint8_t>(argc > 1 ? std::atoi(argv[1]) : 2));
  asio::io_context io;
  QuicConfig cfg;
  cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto ep = make_quic_endpoint(io.get_executor(), secret, {std::string(kSyncProtocol)}, cfg);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().message.c_str());
    return 2;
  }
  std::printf("READY %u %s\n", local_address(**ep)->port(), (*ep)->id().c_str());
  std::fflush(stdout);
  int status = 1;
  // Each way of going wrong says which on standard error, for the test's log.
  auto fail = [](const char* what) { std::fprintf(stderr, "peer: %s\n", what); };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto inc = co_await (*ep)->accept();
        if (!inc || (*inc)->protocol() != kSyncProtocol) co_return fail("no incoming connection");
        auto c = co_await (*inc)->accept();
        if (!c) co_return fail("the handshake failed");
        auto s = co_await (*c)->accept_bi();
        if (!s) co_return fail("no bidirectional stream");
        auto all = co_await s->recv->read_to_end(1 << 20);
        if (!all) co_return fail("the stream could not be read");
        auto echoed = co_await s->send->write_all(*all);
        if (!echoed) co_return fail("the echo could not be written");
        auto finished = co_await s->send->finish();
        if (!finished) co_return fail("the echo could not be finished");
        auto u = co_await (*c)->open_uni();
        if (!u) co_return fail("no unidirectional stream");
        std::string note = "hello from " + (*c)->remote_key().to_hex();
        auto noted =
            co_await (*u)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()));
        if (!noted) co_return fail("the note could not be written");
        auto note_finished = co_await (*u)->finish();
        if (!note_finished) co_return fail("the note could not be finished");
        auto why = co_await (*c)->closed();
        if (why.kind == ErrorKind::ConnectionClosed && why.code == std::optional<std::uint64_t>(1)) {
          status = 0;
        } else {
          std::fprintf(stderr, "peer: the connection ended otherwise: %s\n", why.message.c_str());
        }
        co_await (*ep)->close();
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run();
  return status;
}
