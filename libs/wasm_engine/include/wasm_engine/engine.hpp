#pragma once

// A WebAssembly module instance run by an interpreter, with limits on its running time, its
// memory, its tables and the size of the module. Callers see only the types below; the
// interpreter behind them stays private to the engine. This header builds as C++17 and later.
//
// Every guest call, also one made from inside a host function, counts against one wall-clock
// deadline that starts when the instance is created. Past it, the running call traps with
// `time_limit_text()`, and so does every call after it.
//
// A host function may call the guest again (to hand it a result through its allocator), and
// the guest may call a host function from there: such calls nest at most `kMaxCallDepth` deep.
// A call past that fails with `call_depth_text()`, and from then on every host function traps
// and every call fails with it, so the outermost call ends with that error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::wasm {

enum class ValType : std::uint8_t { I32, I64, F32, F64 };

struct Val {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  static Val i32(std::uint32_t v) { return {ValType::I32, v}; }
  static Val i64(std::uint64_t v) { return {ValType::I64, v}; }
  std::uint32_t u32() const { return static_cast<std::uint32_t>(bits); }
  std::uint64_t u64() const { return bits; }
};

struct Signature {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const Signature& o) const { return params == o.params && results == o.results; }
  bool operator!=(const Signature& o) const { return !(*this == o); }
};

struct Limits {
  std::chrono::milliseconds time{300'000};
  std::uint64_t memory_bytes = 1ull << 30;
  std::uint32_t table_entries = 1'000'000;
  std::size_t module_bytes = 64u << 20;
};

class Instance;

// What a host function reports: `trap` set ends the guest call with that text.
struct HostOutcome {
  std::optional<std::string> trap;
};
using HostFn = std::function<HostOutcome(Instance&, const std::vector<Val>& args, std::vector<Val>& results)>;

// Given an import's module, name and type, the host function that serves it, or nothing when
// the host does not offer it (instantiation then fails naming the import).
using ImportResolver =
    std::function<std::optional<HostFn>(const std::string& module, const std::string& name, const Signature&)>;

struct LoadError {
  enum class Kind { Parse, Instantiate };
  Kind kind = Kind::Parse;
  std::string message;
};

struct CallOutcome {
  bool ok = false;
  std::vector<Val> results;
  std::string error;       // the trap or failure text when !ok
  bool timed_out = false;  // the failure is the time limit
};

// A view of a linear memory, valid until the next guest call (which may grow it).
struct MemoryView {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  // The bytes [addr, addr + len) when they lie wholly inside the memory.
  std::uint8_t* range(std::uint64_t addr, std::uint64_t len) const {
    if (addr > size || len > size - addr) return nullptr;
    return data + addr;
  }
};

enum class ExportKind { None, Func, Memory, Other };

class Instance {
 public:
  // Compiles and instantiates `module` (the start function runs here). The deadline starts now.
  static std::unique_ptr<Instance> create(std::string_view module, const ImportResolver& imports, const Limits& limits,
                                          LoadError* error);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  ExportKind export_kind(const std::string& name) const;
  std::optional<Signature> func_signature(const std::string& name) const;
  // The exported memory `name`; nothing when there is none under that name.
  std::optional<MemoryView> memory(const std::string& name);
  CallOutcome call(const std::string& name, const std::vector<Val>& args);

  bool timed_out() const;
  // A call nested past kMaxCallDepth has ended this instance's use.
  bool nested_too_deep() const;
  const Limits& limits() const;

  struct State;

 private:
  explicit Instance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "the extension ran longer than its time limit of <n> s", n the limit in seconds, shortest form.
std::string time_limit_text(std::chrono::milliseconds limit);

inline constexpr int kMaxCallDepth = 8;
// "the extension calls itself again from inside host calls more than 8 deep"
std::string call_depth_text();

}  // namespace vorn::wasm
