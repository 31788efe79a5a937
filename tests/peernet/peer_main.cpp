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
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto inc = co_await (*ep)->accept();
        if (!inc || (*inc)->protocol() != kSyncProtocol) co_return;
        auto c = co_await (*inc)->accept();
        if (!c) co_return;
        auto s = co_await (*c)->accept_bi();
        if (!s) co_return;
        auto all = co_await s->recv->read_to_end(1 << 20);
        if (!all || !co_await s->send->write_all(*all) || !co_await s->send->finish()) co_return;
        auto u = co_await (*c)->open_uni();
        if (!u) co_return;
        std::string note = "hello from " + (*c)->remote_key().to_hex();
        if (!co_await (*u)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(note.data()), note.size())) ||
            !co_await (*u)->finish())
          co_return;
        auto why = co_await (*c)->closed();
        if (why.kind == ErrorKind::ConnectionClosed && why.code == std::optional<std::uint64_t>(1)) status = 0;
        co_await (*ep)->close();
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run();
  return status;
}
