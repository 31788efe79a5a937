// Extension requests: the median time of one request of the test extension and of a generated
// module of about 1 MB (each request reads, prepares and instantiates the module afresh), and
// the interpreter's speed on a counting loop in millions of guest instructions per second.
//
//   bench_extension [requests]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/run.hpp"
#include "wasm_engine/engine.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A small WebAssembly encoder, enough for the generated modules.
struct Bytes {
  std::string b;
  void byte(std::uint8_t v) { b.push_back(static_cast<char>(v)); }
  // Unsigned LEB128: seven bits per byte, lowest first, with the high bit set while more follow.
  // 300 becomes ac 02. The do-while makes zero still write one byte.
  void u32(std::uint64_t v) {
    do {
      std::uint8_t c = v & 0x7f;
      v >>= 7;
      if (v) c |= 0x80;
      byte(c);
    } while (v);
  }
  // Signed LEB128. It may stop only when the rest is pure sign and bit 6 of the last byte agrees
  // with that sign: 64 needs c0 00, because a lone 40 would read back as -64.
  void s64(std::int64_t v) {
    bool more = true;
    while (more) {
      std::uint8_t c = v & 0x7f;
      v >>= 7;
      more = !((v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40)));
      if (more) c |= 0x80;
      byte(c);
    }
  }
  void raw(std::initializer_list<std::uint8_t> v) {
    for (auto x : v) byte(x);
  }
  void str(const std::string& s) {
    u32(s.size());
    b += s;
  }
  // The size comes before the content, so a section's body has to be complete in its own Bytes
  // before it is added here.
  void section(std::uint8_t id, const Bytes& body) {
    byte(id);
    u32(body.b.size());
    b += body.b;
  }
};

// ext_allocate gives 1024; ext_execute runs `loop_count` iterations of a 7-instruction loop (none
// when 0) and answers "ok"; `fillers` functions of about 1 KB each make the module bigger.
std::string make_module(std::uint32_t loop_count, int fillers) {
  // WebAssembly wants these sections in ascending id order, so the m.section calls below can't be
  // swapped.
  Bytes m;
  m.raw({0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00});
  Bytes types;
  types.u32(4);
  types.raw({0x60, 0x01, 0x7f, 0x01, 0x7f});
  types.raw({0x60, 0x02, 0x7f, 0x7f, 0x00});
  types.raw({0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7e});
  types.raw({0x60, 0x00, 0x00});
  m.section(1, types);
  Bytes funcs;
  // This count must equal the one that opens the code section, since the format pairs the two
  // lists entry by entry.
  funcs.u32(3 + fillers);
  // Each entry is an index into the types above. The position in this list is the function's own
  // index, which the exports use, so the bodies below must follow the same order: alloc, dealloc,
  // exec, then the fillers.
  funcs.raw({0, 1, 2});
  for (int i = 0; i < fillers; ++i) funcs.byte(3);
  m.section(3, funcs);
  Bytes mem;
  mem.raw({0x01, 0x00, 0x01});
  m.section(5, mem);
  Bytes exports;
  exports.u32(4);
  exports.str("memory");
  exports.raw({0x02, 0x00});
  exports.str("ext_allocate");
  exports.raw({0x00, 0x00});
  exports.str("ext_deallocate");
  exports.raw({0x00, 0x01});
  exports.str("ext_execute");
  exports.raw({0x00, 0x02});
  m.section(7, exports);

  Bytes code;
  code.u32(3 + fillers);
  auto body = [&](const Bytes& b) {
    code.u32(b.b.size());
    code.b += b.b;
  };
  Bytes alloc;
  alloc.raw({0x00, 0x41, 0x80, 0x08, 0x0b});
  body(alloc);
  Bytes dealloc;
  dealloc.raw({0x00, 0x0b});
  body(dealloc);
  Bytes exec;
  exec.raw({0x01, 0x01, 0x7f});
  // With a zero count the loop is left out entirely, so a request to that module measures loading
  // rather than execution.
  if (loop_count) {
    exec.raw({0x03, 0x40, 0x20, 0x02, 0x41, 0x01, 0x6a, 0x22, 0x02, 0x41});
    exec.s64(loop_count);
    exec.raw({0x49, 0x0d, 0x00, 0x0b});
  }
  exec.raw({0x41, 0x80, 0x10, 0x41});
  exec.s64(0x6b6f);
  exec.raw({0x3b, 0x00, 0x00, 0x42});
  // The result packs the answer's address, 2048, into the upper 32 bits and its length, the 2
  // bytes of "ok", into the lower.
  exec.s64((std::int64_t{2048} << 32) | 2);
  exec.byte(0x0b);
  body(exec);
  for (int i = 0; i < fillers; ++i) {
    Bytes f;
    f.byte(0x00);
    // 330 groups of 3 bytes plus the first and last byte give 992 bytes per filler, so 1,000
    // fillers make about 1 MB.
    for (int k = 0; k < 330; ++k) f.raw({0x41, 0x01, 0x1a});
    f.byte(0x0b);
    body(f);
  }
  m.section(10, code);
  return m.b;
}

// The calling thread's processor time in seconds: on a shared machine it moves less than the
// wall clock, which also counts the time other programs held the processor.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Median {
  double wall_ms, cpu_ms;
};

// Needs at least one request, since the middle element is read unconditionally. The two lists are
// sorted apart, so the two medians may come from different requests. With 50 requests, index 25
// picks the 26th smallest.
Median median_request_ms(const fs::path& extensions, const std::string& id, int requests) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    // Processor time is read inside the wall-clock interval and covers this thread alone; work
    // done on another thread would show only in the wall time.
    const double cpu_start = thread_cpu_seconds();
    auto r = vorn::extensions::execute_extension(extensions, id, extensions, "answer", {"ok"});
    cpu.push_back((thread_cpu_seconds() - cpu_start) * 1e3);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r) {
      std::fprintf(stderr, "request failed: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, and the clamp turns that into one request.
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const fs::path root = fs::temp_directory_path() / ("vorn-bench-ext-" + std::to_string(::getpid()));
  const fs::path extensions = root / "extensions";
  fs::create_directories(extensions / "big");
  const std::string big = make_module(0, 1000);
  // The temporary stream closes at the end of this statement, so the module is fully written
  // before the first request reads it.
  std::ofstream(extensions / "big/backend.wasm", std::ios::binary) << big;

#ifdef VORN_GUEST_DIR
  fs::create_directories(extensions / "fixture");
  fs::copy_file(fs::path(VORN_GUEST_DIR) / "ext_guest.wasm", extensions / "fixture/backend.wasm");
  const Median fixture = median_request_ms(extensions, "fixture", requests);
  std::printf("request_fixture_ms: %.3f (target 5; processor time %.3f)\n", fixture.wall_ms, fixture.cpu_ms);
#endif
  const Median generated = median_request_ms(extensions, "big", requests);
  std::printf("request_generated_module_ms: %.3f for %zu bytes (target 50; processor time %.3f)\n", generated.wall_ms,
              big.size(), generated.cpu_ms);

  // Seven instructions per iteration make 350 million in all, about 7 seconds at the target speed.
  const std::uint32_t iterations = 50'000'000;
  vorn::wasm::LoadError error;
  auto inst = vorn::wasm::Instance::create(
      make_module(iterations, 0), [](auto&, auto&, auto&) { return std::nullopt; }, vorn::wasm::Limits{}, &error);
  if (!inst) {
    std::fprintf(stderr, "module failed: %s\n", error.message.c_str());
    return 1;
  }
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  // The signature takes two arguments, but the generated body reads neither, so zeros do.
  auto out = inst->call("ext_execute", {vorn::wasm::Val::i32(0), vorn::wasm::Val::i32(0)});
  const double cpu_seconds = thread_cpu_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out.ok) {
    std::fprintf(stderr, "loop failed: %s\n", out.error.c_str());
    return 1;
  }
  std::printf("loop_minstr_per_s: %.1f (target 50; by processor time %.1f)\n", 7.0 * iterations / seconds / 1e6,
              7.0 * iterations / cpu_seconds / 1e6);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
