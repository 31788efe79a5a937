// The engine's fuel counter keeps modules working (imports, table elements in every form, a
// ref.func global, a start function, typed loops, recursion) and ends endless runs, looping or
// only calling, at the time limit.

#include <gtest/gtest.h>

#include "support/build_paths.hpp"
#include "support/test_support.hpp"
#include "wasm_engine/engine.hpp"

namespace vorn::wasm {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Instance> load_shapes() {
  const std::string module = test::read_all(std::filesystem::path(VORN_GUEST_DIR) / "fuel_shapes.wasm");
  Limits limits;
  limits.time = 300ms;
  auto resolve = [](const std::string& mod, const std::string& name, const Signature&) -> std::optional<HostFn> {
    if (mod != "env") return std::nullopt;
    const std::uint32_t add = name == "add1" ? 1 : 2;
    return HostFn([add](Instance&, const std::vector<Val>& args, std::vector<Val>& results) {
      results[0] = Val::i32(args[0].u32() + add);
      return HostOutcome{};
    });
  };
  LoadError error;
  auto inst = Instance::create(module, resolve, limits, &error);
  EXPECT_TRUE(inst) << error.message;
  return inst;
}

TEST(WasmEngine, InstrumentedModulesKeepTheirMeaning) {
  // The second load is served from the prepared module the first one kept; its instance starts
  // afresh (the start function's global, the table, the passive segment), as the first did.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    auto inst = load_shapes();
    ASSERT_TRUE(inst);
    struct Case {
      const char* name;
      std::vector<Val> args;
      std::uint32_t expected;
    };
    const Case cases[] = {
        {"start_value", {}, 42},
        {"imports", {}, 4},
        {"via_table", {}, 42},
        {"via_expr_elem", {}, 15},
        {"via_global_ref", {}, 8},
        {"via_ref_func", {}, 12},
        {"via_passive", {}, 9},
        {"loops", {Val::i32(10)}, 2025},
        {"typed_loop", {Val::i32(5)}, 100},
        {"fib", {Val::i32(20)}, 6765},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      CallOutcome out = inst->call(c.name, c.args);
      ASSERT_TRUE(out.ok) << out.error;
      ASSERT_EQ(out.results.size(), 1u);
      EXPECT_EQ(out.results[0].u32(), c.expected);
    }
  }
}

TEST(WasmEngine, KeptModulesAreMatchedByTheirWholeBytes) {
  std::string module = test::read_all(std::filesystem::path(VORN_GUEST_DIR) / "fuel_shapes.wasm");
  auto none = [](const std::string&, const std::string&, const Signature&) -> std::optional<HostFn> {
    return HostFn([](Instance&, const std::vector<Val>&, std::vector<Val>& r) {
      r[0] = Val::i32(0);
      return HostOutcome{};
    });
  };
  LoadError error;
  ASSERT_TRUE(Instance::create(module, none, Limits{}, &error)) << error.message;
  // The same length with one byte changed is another module: never the kept one.
  module[3] = 'X';
  for (int load = 0; load < 2; ++load) {
    EXPECT_FALSE(Instance::create(module, none, Limits{}, &error));
    EXPECT_EQ(error.kind, LoadError::Kind::Parse);
    EXPECT_NE(error.message.find("magic"), std::string::npos) << error.message;
  }
}

TEST(WasmEngine, EndlessLoopsAndEndlessCallsStopAtTheLimit) {
  for (const char* name : {"spin", "wide"}) {
    SCOPED_TRACE(name);
    auto inst = load_shapes();
    ASSERT_TRUE(inst);
    const std::vector<Val> args = std::string(name) == "wide" ? std::vector<Val>{Val::i32(60)} : std::vector<Val>{};
    CallOutcome out = inst->call(name, args);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.error, "the extension ran longer than its time limit of 0.3 s");
  }
}

}  // namespace
}  // namespace vorn::wasm
