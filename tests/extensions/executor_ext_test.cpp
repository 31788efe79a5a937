// The executor's ExecuteWasm and InstallExtension requests, end to end through the local transport.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/transport.hpp"
#include "runtime/runtime.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using Req = CommandRequest;
using Resp = CommandResponse;
using test::write_all;

// The order of requests matters: the module and the space's workspace.json are on disk before
// SetCurrentSpace, and that request comes before ExecuteWasm, because "/workspace" stands for
// whichever space is current.
TEST(ExtensionRequests, RunAPlugInInTheCurrentSpaceAndInstallAPackage) {
  runtime::RuntimeOptions o;
  o.worker_threads = 1;
  o.blocking_threads = 2;
  auto rt = runtime::Runtime::create(o).value();
  test::TempDir data("vorn-exec-data");
  test::TempDir space("vorn-exec-space");
  test::ScopedEnv env("VORN_DATA_DIR", data.str());
  auto core = make_vorn_core(data.path(), workspace::SpacesRegistry{}, nullptr);
  auto transport = make_local_transport(core);
  // Two results are nested here. The outer value() demands that the transport delivered an answer;
  // what is returned still holds the command's own success or error for the test to check.
  auto run = [&](CommandRequest req) { return rt->block_on(transport->execute(std::move(req))).value(); };

  fs::create_directories(data.path() / "extensions/plug");
  // The folder name "plug" is the id that ExecuteWasm passes.
  fs::copy_file(fs::path(VORN_GUEST_DIR) / "plugin_guest.wasm", data.path() / "extensions/plug/backend.wasm");
  write_all(space.path() / "in.txt", "from the space");
  write_all(space.path() / ".vorn" / "workspace.json",
            R"({"id":"s-1","name":"demo","icon":"x","created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(run(Req::SetCurrentSpace{space.str()}));
  auto read = run(Req::ExecuteWasm{"plug", "read_file", "/workspace/in.txt"});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, Resp{Resp::WasmExecutionResult{"got: from the space"}});
  // The guest's fail returns 3 and puts out nothing; any text before "Plugin execution failed" is
  // added around the runner's own message.
  auto failed = run(Req::ExecuteWasm{"plug", "fail", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Command error: Plugin execution failed: the plug-in returned 3");

  // A native program alone is no plug-in.
  write_all(data.path() / "extensions/native/backend", "#!/bin/sh\n");
  EXPECT_EQ(run(Req::ExecuteWasm{"native", "x", ""}).error().display(), "Command error: Extension not found: native");

  const fs::path layout = data.path() / "layout.json";
  const fs::path package = data.path() / "demo.vne";
  write_all(layout,
            nlohmann::json{{package.string(), {{{"name", "manifest.json"}, {"data", R"({"id":"demo"})"}}}}}.dump());
  // The command goes through a shell, hence the quotes around the path. It must have finished with
  // status 0, since the next request opens the package it writes.
  ASSERT_EQ(std::system((std::string("python3 ") + VORN_SOURCE_DIR + "/tests/extensions/make_package.py '" +
                         layout.string() + "'")
                            .c_str()),
            0);
  auto installed = run(Req::InstallExtension{package.string()});
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(*installed, Resp{Resp::Success{"Extension 'demo' installed successfully."}});
  // The success text alone would not show where the package went, so the unpacked file is looked
  // for too.
  EXPECT_TRUE(fs::exists(data.path() / "extensions/demo/manifest.json"));
  rt->shutdown();
}

}  // namespace
}  // namespace vorn::core
