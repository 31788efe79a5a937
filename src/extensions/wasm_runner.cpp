/*
 * Runs one request in a WebAssembly extension and supplies the host functions it may import.
 * run_wasm_request loads the module, checks its exports, copies a JSON document into guest memory
 * through ext_allocate, calls ext_execute and copies the answer back out. host_imports binds the
 * "env" functions to a HostState, whose `instance` must be set before they can reach guest memory.
 * The file and crypto functions return a status number and can hand data or an error text back
 * through two guest addresses, one receiving the pointer and the other the length.
 */
#include "extensions/wasm_runner.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "util/crypto.hpp"

namespace vorn::extensions {

namespace {

using wasm::HostOutcome;
using wasm::Instance;
using wasm::Signature;
using wasm::Val;
using wasm::ValType;

// Checked before the buffer is allocated, so a count chosen by the guest cannot make the host
// reserve more than 1 MiB for it. The refusal text in random_bytes spells the number out, so
// change both together.
constexpr std::uint32_t kMaxRandomBytes = 1'048'576;
// All rounds are worked by the host within a single guest call, so this cap bounds the work one
// call can cause.
constexpr std::uint32_t kMaxPbkdf2Rounds = 10'000'000;
constexpr std::string_view kDeriveKeyRefusal =
    "host_crypto_derive_key carries no iteration count; use host_crypto_pbkdf2_sha256";

// The result is a copy, because later guest calls may change or grow the memory behind `p`. It is
// empty when there is no memory export or the range does not lie inside it.
std::optional<std::string> read_guest_bytes(Instance& inst, std::uint32_t ptr, std::uint32_t len) {
  auto mem = inst.memory("memory");
  if (!mem) return std::nullopt;
  const std::uint8_t* p = mem->range(ptr, len);
  if (!p) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// For paths and log text. The conversion can alter invalid UTF-8, so data that must survive byte
// for byte, such as file contents and passwords, goes through read_guest_bytes.
std::optional<std::string> read_guest_string(Instance& inst, std::uint32_t ptr, std::uint32_t len) {
  auto bytes = read_guest_bytes(inst, ptr, len);
  if (!bytes) return std::nullopt;
  return paths::lossy_utf8(*bytes);
}

// WebAssembly memory is little-endian, so the low byte goes first whatever the host's own order:
// 0x01020304 is stored as 04 03 02 01.
bool store_u32(Instance& inst, std::uint32_t addr, std::uint32_t value) {
  auto mem = inst.memory("memory");
  if (!mem) return false;
  std::uint8_t* p = mem->range(addr, 4);
  if (!p) return false;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return true;
}

// Hands `bytes` to the guest in memory reserved by its `ext_allocate`.
bool write_guest_result(Instance& inst, std::string_view bytes, std::uint32_t out_ptr_ptr, std::uint32_t out_len_ptr) {
  // This calls back into the guest while it is still waiting inside a host function. The host does
  // not release the block after a successful handover; that is left to the guest.
  auto call = inst.call("ext_allocate", {Val::i32(static_cast<std::uint32_t>(bytes.size()))});
  if (!call.ok || call.results.size() != 1) return false;
  const std::uint32_t addr = call.results[0].u32();
  // The memory is looked up after ext_allocate, not before, because that call may grow it and
  // leave an earlier pointer stale.
  auto mem = inst.memory("memory");
  if (!mem) return false;
  std::uint8_t* p = mem->range(addr, bytes.size());
  if (!p) return false;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  // The two guest slots are written last, so an earlier failure leaves them untouched. An empty
  // result still stores its address and a length of 0.
  return store_u32(inst, out_ptr_ptr, addr) && store_u32(inst, out_len_ptr, static_cast<std::uint32_t>(bytes.size()));
}

// 1 when the text was handed over, 2 when it could not be.
std::uint32_t hand_failure(Instance& inst, std::string_view text, std::uint32_t pp, std::uint32_t lp) {
  return write_guest_result(inst, text, pp, lp) ? 1 : 2;
}

// `results` must already have a slot, so this fits only functions whose signature declares a
// result.
HostOutcome result_i32(std::vector<Val>& results, std::uint32_t v) {
  results[0] = Val::i32(v);
  return {};
}

// Returns 0 with the file's contents, 1 with an error text, or 2 when the handover itself failed.
// A path that cannot be read from guest memory also gives 1, with nothing handed over.
std::uint32_t file_read(HostState& s, const std::vector<Val>& a) {
  Instance& inst = *s.instance;
  auto path = read_guest_string(inst, a[0].u32(), a[1].u32());
  if (!path) return 1;
  const std::uint32_t pp = a[2].u32(), lp = a[3].u32();
  auto grant = check_file_access(s.policy, *path);
  if (!grant) return hand_failure(inst, grant.error(), pp, lp);
  // Access is checked first, so a refused path never reaches the lock. The lock is asked for the
  // granted path, not the guest's text, and s.locks belongs to the state rather than to this call.
  if (auto locked = lock_request_file(s.policy, s.locks, grant->path); !locked) {
    return hand_failure(inst, locked.error(), pp, lp);
  }
  auto data = read_granted_file(*grant, s.max_read_bytes);
  if (!data) return hand_failure(inst, data.error(), pp, lp);
  return write_guest_result(inst, *data, pp, lp) ? 0 : 2;
}

// Unlike a read, every failure here returns 1, whether or not the error text reached the guest.
// Success returns 0 and leaves the two out addresses alone.
std::uint32_t file_write(HostState& s, const std::vector<Val>& a) {
  Instance& inst = *s.instance;
  auto path = read_guest_string(inst, a[0].u32(), a[1].u32());
  auto data = read_guest_bytes(inst, a[2].u32(), a[3].u32());
  if (!path || !data) return 1;
  const std::uint32_t pp = a[4].u32(), lp = a[5].u32();
  auto grant = check_file_access(s.policy, *path);
  if (!grant) {
    write_guest_result(inst, grant.error(), pp, lp);
    return 1;
  }
  if (auto locked = lock_request_file(s.policy, s.locks, grant->path); !locked) {
    write_guest_result(inst, locked.error(), pp, lp);
    return 1;
  }
  if (auto written = write_granted_file(*grant, *data); !written) {
    write_guest_result(inst, written.error(), pp, lp);
    return 1;
  }
  return 0;
}

// Answers with a token made from the path, so "notes.txt" gives "lock_notes.txt". The request's
// file locks are taken in file_read and file_write.
std::uint32_t file_lock(HostState& s, const std::vector<Val>& a) {
  Instance& inst = *s.instance;
  auto path = read_guest_string(inst, a[0].u32(), a[1].u32());
  if (!path) return 1;
  return write_guest_result(inst, "lock_" + *path, a[2].u32(), a[3].u32()) ? 0 : 2;
}

std::uint32_t random_bytes(HostState& s, const std::vector<Val>& a) {
  Instance& inst = *s.instance;
  const std::uint32_t count = a[0].u32();
  if (count > kMaxRandomBytes) {
    return hand_failure(inst, std::to_string(count) + " random bytes asked; the host allows 0 to 1048576", a[1].u32(),
                        a[2].u32());
  }
  // A count of 0 is valid and hands over an empty block.
  std::string bytes(count, '\0');
  platform::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  return write_guest_result(inst, bytes, a[1].u32(), a[2].u32()) ? 0 : 2;
}

std::uint32_t pbkdf2(HostState& s, const std::vector<Val>& a) {
  Instance& inst = *s.instance;
  const std::uint32_t pp = a[5].u32(), lp = a[6].u32();
  auto password = read_guest_bytes(inst, a[0].u32(), a[1].u32());
  auto salt = read_guest_bytes(inst, a[2].u32(), a[3].u32());
  if (!password || !salt) {
    write_guest_result(inst, "could not read the password or salt from the module's memory", pp, lp);
    return 1;
  }
  const std::uint32_t rounds = a[4].u32();
  // The count is unsigned, so a guest passing -1 arrives here as 4294967295 and is refused by the
  // upper limit.
  if (rounds < 1 || rounds > kMaxPbkdf2Rounds) {
    write_guest_result(inst,
                       std::to_string(rounds) + " key-derivation rounds asked; the host allows 1 to " +
                           std::to_string(kMaxPbkdf2Rounds),
                       pp, lp);
    return 1;
  }
  auto key = util::pbkdf2_sha256(*password, util::as_bytes(*salt), rounds, 32);
  return write_guest_result(inst, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), pp, lp) ? 0
                                                                                                                   : 2;
}

// Logging never fails the guest: without an instance or readable text the line is dropped. Level 2
// goes to the error stream and the others to the output stream, with unknown levels marked as
// debug.
void host_log(HostState& s, const std::vector<Val>& a) {
  if (!s.instance) return;
  auto text = read_guest_string(*s.instance, a[1].u32(), a[2].u32());
  if (!text) return;
  const char* prefix = "[WASM DEBUG] ";
  std::FILE* stream = s.log.out;
  switch (a[0].u32()) {
    case 0: prefix = "[WASM INFO] "; break;
    case 1: prefix = "[WASM WARN] "; break;
    case 2:
      prefix = "[WASM ERROR] ";
      stream = s.log.err;
      break;
    default: break;
  }
  std::string line = prefix + *text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Builds a signature whose parameters are all i32, so sig(3, {}) means three i32 parameters and no
// result.
Signature sig(std::size_t params, std::vector<ValType> results) {
  return Signature{std::vector<ValType>(params, ValType::I32), std::move(results)};
}

}  // namespace

wasm::Limits RunOptions::default_limits() {
  wasm::Limits limits;
  if (const char* env = std::getenv("VORN_EXT_TIME_LIMIT_MS")) {
    char* end = nullptr;
    const long long v = std::strtoll(env, &end, 10);
    // The whole text must be a positive number: "2500" sets 2500 ms, while "2500ms", "0" and an
    // empty value leave the default in place.
    if (end && *end == '\0' && v > 0) limits.time = std::chrono::milliseconds(v);
  }
  return limits;
}

// The resolver and the functions it returns keep a bare pointer to `state`, so the state must
// outlive them and any instance built with them.
wasm::ImportResolver host_imports(HostState& state) {
  HostState* s = &state;
  return [s](const std::string& module, const std::string& name, const Signature& type) -> std::optional<wasm::HostFn> {
    if (module != "env") return std::nullopt;
    using Fn = std::uint32_t (*)(HostState&, const std::vector<Val>&);
    auto status_fn = [s](Fn fn) -> wasm::HostFn {
      return [s, fn](Instance&, const std::vector<Val>& args, std::vector<Val>& results) {
        // A module's start function can call imports during instantiation, before state.instance
        // is set. Such a call gets 1 and guest memory is not touched.
        return result_i32(results, s->instance ? fn(*s, args) : 1);
      };
    };
    const auto I32 = ValType::I32;
    // Name and type must both match; a known name with another signature is left unresolved like
    // an unknown one. The handlers index their arguments without checking the count, so each
    // relies on the parameter number given here.
    if (name == "host_file_read" && type == sig(4, {I32})) return status_fn(file_read);
    if (name == "host_file_write" && type == sig(6, {I32})) return status_fn(file_write);
    if (name == "host_file_lock" && type == sig(4, {I32})) return status_fn(file_lock);
    if (name == "host_file_unlock" && type == sig(4, {I32})) {
      return [](Instance&, const std::vector<Val>&, std::vector<Val>& results) { return result_i32(results, 0); };
    }
    if (name == "host_crypto_random_bytes" && type == sig(3, {I32})) return status_fn(random_bytes);
    if (name == "host_crypto_derive_key" && type == sig(6, {I32})) {
      return [s](Instance&, const std::vector<Val>& args, std::vector<Val>& results) {
        // Arguments 4 and 5 are the out addresses for the refusal text; the status is 1 whatever
        // the other arguments hold.
        if (s->instance) write_guest_result(*s->instance, kDeriveKeyRefusal, args[4].u32(), args[5].u32());
        return result_i32(results, 1);
      };
    }
    if (name == "host_crypto_pbkdf2_sha256" && type == sig(7, {I32})) return status_fn(pbkdf2);
    if (name == "host_now_millis" && type == sig(0, {ValType::I64})) {
      return [](Instance&, const std::vector<Val>&, std::vector<Val>& results) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        // A clock set before 1970 gives a negative count, which the unsigned cast would turn into
        // a huge time, so it is reported as 0.
        results[0] = Val::i64(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
        return HostOutcome{};
      };
    }
    if (name == "host_log" && type == sig(3, {})) {
      return [s](Instance&, const std::vector<Val>& args, std::vector<Val>&) {
        host_log(*s, args);
        return HostOutcome{};
      };
    }
    return std::nullopt;
  };
}

// The action comes first in a flat JSON array: "run" with arguments "a" and "b" becomes
// ["run","a","b"]. Invalid UTF-8 is replaced instead of making dump throw.
std::string request_document(std::string_view action, const std::vector<std::string>& arguments) {
  nlohmann::json doc = nlohmann::json::array();
  doc.push_back(std::string(action));
  for (const auto& a : arguments) doc.push_back(a);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> run_wasm_request(const fs::path& module_path, HostState& state,
                                                         const std::string& document, const RunOptions& options) {
  auto bytes = platform::read_file(module_path);
  if (!bytes) return std::unexpected("Failed to read WASM module: " + bytes.error().message);

  wasm::LoadError load_error;
  auto inst = Instance::create(*bytes, host_imports(state), options.limits, &load_error);
  if (!inst) {
    if (load_error.kind == wasm::LoadError::Kind::Parse) {
      return std::unexpected("Failed to parse WASM module: " + load_error.message);
    }
    return std::unexpected(load_error.message);
  }
  // File contents read for the guest must fit into its memory, so reading more than the memory
  // limit could never be handed over.
  state.max_read_bytes = options.limits.memory_bytes;

  if (inst->export_kind("memory") != wasm::ExportKind::Memory) {
    return std::unexpected(std::string("Failed to find `memory` export"));
  }
  // These checks run before any export is called. They ensure that the argument lists below fit
  // and that results.at(0) has a value to return.
  auto check_func = [&](const char* name, const Signature& want) -> std::optional<std::string> {
    auto got = inst->func_signature(name);
    if (!got) return "Failed to find `" + std::string(name) + "`: no exported function of that name";
    if (*got != want) return "Failed to find `" + std::string(name) + "`: the export has another type";
    return std::nullopt;
  };
  const auto I32 = ValType::I32;
  if (auto e = check_func("ext_allocate", Signature{{I32}, {I32}})) return std::unexpected(*e);
  if (auto e = check_func("ext_deallocate", Signature{{I32, I32}, {}})) return std::unexpected(*e);
  if (auto e = check_func("ext_execute", Signature{{I32, I32}, {ValType::I64}})) return std::unexpected(*e);
  // Set before _initialize, whose code may already call host functions that need guest memory. The
  // pointer does not own the instance; `inst` does.
  state.instance = inst.get();
  // A reactor module sets up its C library and runs its constructors in "_initialize" before any
  // other export runs.
  if (inst->func_signature("_initialize") == Signature{{}, {}}) {
    auto init = inst->call("_initialize", {});
    if (!init.ok) return std::unexpected("_initialize failed: " + init.error);
  }

  const auto len = static_cast<std::uint32_t>(document.size());
  auto alloc = inst->call("ext_allocate", {Val::i32(len)});
  if (!alloc.ok) return std::unexpected("Failed to allocate args: " + alloc.error);
  const std::uint32_t req = alloc.results.at(0).u32();
  {
    // The memory is fetched anew because ext_allocate may have grown it, and the range check also
    // catches an address outside it.
    auto mem = inst->memory("memory");
    std::uint8_t* p = mem->range(req, len);
    if (!p) {
      return std::unexpected("Failed to write args: out of bounds memory access: " + std::to_string(req) + "+" +
                             std::to_string(len) + " past the memory's " + std::to_string(mem->size) + " bytes");
    }
    if (len) std::memcpy(p, document.data(), len);
  }
  auto exec = inst->call("ext_execute", {Val::i32(req), Val::i32(len)});
  if (!exec.ok) return std::unexpected("ext_execute failed: " + exec.error);
  // ext_execute packs two values into its i64, the answer's address in the high half and its
  // length in the low half: 0x0000040000000010 means 16 bytes at address 1024.
  const std::uint64_t word = exec.results.at(0).u64();
  const auto ans = static_cast<std::uint32_t>(word >> 32);
  const auto ans_len = static_cast<std::uint32_t>(word & 0xffffffffu);
  std::string answer;
  {
    auto mem = inst->memory("memory");
    const std::uint8_t* p = mem->range(ans, ans_len);
    if (!p) {
      return std::unexpected("Failed to read response: out of bounds memory access: " + std::to_string(ans) + "+" +
                             std::to_string(ans_len) + " past the memory's " + std::to_string(mem->size) + " bytes");
    }
    // The answer is copied to the host before the blocks are released, since the guest may reuse
    // that memory afterwards.
    answer.assign(reinterpret_cast<const char*>(p), ans_len);
  }
  // Both results are ignored: the answer is already in host memory, so a failed release does not
  // turn a finished request into an error.
  inst->call("ext_deallocate", {Val::i32(req), Val::i32(len)});
  inst->call("ext_deallocate", {Val::i32(ans), Val::i32(ans_len)});
  state.instance = nullptr;
  return paths::lossy_utf8(answer);
}

}  // namespace vorn::extensions
