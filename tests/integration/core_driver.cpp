// A console process in miniature for the process tests: it coordinates on a data directory and
// then either serves until its standard input closes ("serve") or runs one JSON request and
// prints the answer ("request <json>"). Its log goes to "<data dir>/driver-<pid>.log".
//
//   core_driver <data dir> serve
//   core_driver <data dir> request '{"ListSpaces":null}'

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "core/codec.hpp"
#include "core/process_coordinator.hpp"
#include "core/transport.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

using namespace vorn;

namespace {

asio::awaitable<int> async_main(std::filesystem::path data_dir, std::string mode, std::string request_text) {
  auto core = core::make_vorn_core(data_dir, workspace::SpacesRegistry::load(data_dir), nullptr);
  core::ProcessCoordinator coordinator(core);
  auto coordinated = co_await coordinator.coordinate();
  if (!coordinated) {
    std::cerr << "Error: " << coordinated.error().debug() << std::endl;
    co_return 1;
  }
  std::cout << (coordinator.is_leader() ? "role=leader" : "role=follower") << std::endl;
  int status = 0;
  if (mode == "serve") {
    std::cout << "ready " << *coordinator.pipe_name() << std::endl;
    auto wait_stdin = [] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      return 0;
    };
    (void)co_await runtime::spawn_blocking(wait_stdin).join();
  } else {
    core::CommandRequest request;
    auto read = core::read_command_request_text(request_text, request);
    if (!read.ok) {
      std::cerr << "bad request: " << read.error << std::endl;
      co_return 2;
    }
    std::shared_ptr<core::CommandTransport> transport =
        coordinator.is_leader() ? core::make_local_transport(core)
                                : std::static_pointer_cast<core::CommandTransport>(coordinator.transport());
    auto result = co_await transport->execute(std::move(request));
    if (result) {
      std::cout << core::command_response_json(*result) << std::endl;
    } else {
      std::cout << "error: " << result.error().display() << std::endl;
      status = 1;
    }
  }
  co_await coordinator.shutdown();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: core_driver <data dir> serve | request <json>" << std::endl;
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  std::filesystem::create_directories(data_dir);
  log::log_to_file(data_dir / ("driver-" + std::to_string(::getpid()) + ".log"), false, "debug");
  spdlog::flush_on(spdlog::level::trace);
  auto rt = runtime::Runtime::create();
  if (!rt) {
    std::cerr << "runtime: " << rt.error() << std::endl;
    return 1;
  }
  auto status = (*rt)->block_on(async_main(data_dir, argv[2], argc > 3 ? argv[3] : ""));
  spdlog::shutdown();
  return status ? *status : 1;
}
