// The engine over wabt's interpreter. Only its public interface is used: the module is given a
// fuel counter (counters decremented at every function entry and loop header, refilled by a host
// import that checks the wall-clock deadline) and then loaded by the interpreter with its memory
// and table maxima capped.

#include "wasm_engine/engine.hpp"

#include "fuel_binary.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"

namespace vorn::wasm {

namespace {

namespace w = wabt;
namespace wi = wabt::interp;

// Labels for the import added on the IR path. create recognises the refill by its position as last
// import, so a guest import with these same names still goes to the resolver.
constexpr const char* kFuelModule = "vorn:engine";
constexpr const char* kFuelName = "fuel";
// One refill pays for 20,000 function entries and loop passes, so the clock is read once per that
// many. A larger number makes an overrun show later; a smaller one costs more host calls.
constexpr std::uint32_t kFuelPerRefill = 20'000;
constexpr std::uint64_t kPageSize = 65536;

// Types outside these four, such as vectors and references, have no counterpart in the public
// interface and give nothing.
std::optional<ValType> to_val_type(w::Type t) {
  switch (t) {
    case w::Type::I32: return ValType::I32;
    case w::Type::I64: return ValType::I64;
    case w::Type::F32: return ValType::F32;
    case w::Type::F64: return ValType::F64;
    default: return std::nullopt;
  }
}

// One unsupported type voids the whole signature. create then refuses such an import, and call
// treats such an export as absent.
std::optional<Signature> to_signature(const wi::FuncType& t) {
  Signature sig;
  for (auto p : t.params) {
    auto v = to_val_type(p);
    if (!v) return std::nullopt;
    sig.params.push_back(*v);
  }
  for (auto r : t.results) {
    auto v = to_val_type(r);
    if (!v) return std::nullopt;
    sig.results.push_back(*v);
  }
  return sig;
}

// Floats travel in `bits` as their bit pattern, so they are copied with memcpy; a cast would
// convert the number instead. For example F32 with bits 0x3F800000 becomes 1.0.
wi::Value to_value(const Val& v) {
  switch (v.type) {
    case ValType::I32: return wi::Value::Make(static_cast<wi::u32>(v.bits));
    case ValType::I64: return wi::Value::Make(static_cast<wi::u64>(v.bits));
    case ValType::F32: {
      wi::u32 b = static_cast<wi::u32>(v.bits);
      float f;
      std::memcpy(&f, &b, 4);
      return wi::Value::Make(f);
    }
    case ValType::F64: {
      double d;
      std::memcpy(&d, &v.bits, 8);
      return wi::Value::Make(d);
    }
  }
  return wi::Value::Make(static_cast<wi::u32>(0));
}

// The reverse of to_value. `t` must be the type `v` really holds, because it picks the accessor.
// For 32-bit types the upper half of `bits` is zero.
Val from_value(ValType t, const wi::Value& v) {
  switch (t) {
    case ValType::I32: return Val::i32(v.Get<wi::u32>());
    case ValType::I64: return Val::i64(v.Get<wi::u64>());
    case ValType::F32: {
      float f = v.Get<float>();
      wi::u32 b;
      std::memcpy(&b, &f, 4);
      return {ValType::F32, b};
    }
    case ValType::F64: {
      double d = v.Get<double>();
      std::uint64_t b;
      std::memcpy(&b, &d, 8);
      return {ValType::F64, b};
    }
  }
  return {};
}

// --- instrumentation in the IR ---

void bump_var(w::Var& var, w::Index from) {
  // With `from` 3, index 2 stays and 3 becomes 4. A variable that is still a name carries no
  // number to shift.
  if (var.is_index() && var.index() >= from) var.set_index(var.index() + 1);
}

// Shifts every function index at or above `from` by one (a function import is inserted there).
void bump_calls(w::ExprList& exprs, w::Index from) {
  for (w::Expr& e : exprs) {
    // Handles the expressions that name a function by index, and recurses into those that hold
    // nested lists. An indirect call names a type and a table, so it needs no change.
    switch (e.type()) {
      case w::ExprType::Call: bump_var(w::cast<w::CallExpr>(&e)->var, from); break;
      case w::ExprType::ReturnCall: bump_var(w::cast<w::ReturnCallExpr>(&e)->var, from); break;
      case w::ExprType::RefFunc: bump_var(w::cast<w::RefFuncExpr>(&e)->var, from); break;
      case w::ExprType::Block: bump_calls(w::cast<w::BlockExpr>(&e)->block.exprs, from); break;
      case w::ExprType::Loop: bump_calls(w::cast<w::LoopExpr>(&e)->block.exprs, from); break;
      case w::ExprType::If: {
        auto* i = w::cast<w::IfExpr>(&e);
        bump_calls(i->true_.exprs, from);
        bump_calls(i->false_, from);
        break;
      }
      case w::ExprType::Try: {
        auto* t = w::cast<w::TryExpr>(&e);
        bump_calls(t->block.exprs, from);
        for (auto& c : t->catches) bump_calls(c.exprs, from);
        break;
      }
      default: break;
    }
  }
}

// The fuel check put at the head of a body:
//   global.get $fuel; i32.eqz; if; call $refill; global.set $fuel; end;
//   global.get $fuel; i32.const 1; i32.sub; global.set $fuel
void prepend_fuel_check(w::ExprList& exprs, w::Index global, w::Index refill) {
  // With the counter at 0 the refill sets it to 20,000 and the subtraction leaves 19,999; the next
  // refill comes when it is back at 0.
  w::ExprList seq;
  seq.push_back(std::make_unique<w::GlobalGetExpr>(w::Var(global, {})));
  seq.push_back(std::make_unique<w::ConvertExpr>(w::Opcode::I32Eqz));
  auto cond = std::make_unique<w::IfExpr>();
  // The refill's result stays on the stack for the global.set after it. If the refill traps, the
  // guest stops here and the counter is not set.
  cond->true_.exprs.push_back(std::make_unique<w::CallExpr>(w::Var(refill, {})));
  cond->true_.exprs.push_back(std::make_unique<w::GlobalSetExpr>(w::Var(global, {})));
  seq.push_back(std::move(cond));
  seq.push_back(std::make_unique<w::GlobalGetExpr>(w::Var(global, {})));
  seq.push_back(std::make_unique<w::ConstExpr>(w::Const::I32(1)));
  seq.push_back(std::make_unique<w::BinaryExpr>(w::Opcode::I32Sub));
  seq.push_back(std::make_unique<w::GlobalSetExpr>(w::Var(global, {})));
  // The sequence leaves the operand stack as it found it, so it can go ahead of any body without
  // changing that body's type.
  exprs.splice(exprs.begin(), seq);
}

// Reaches loops at any nesting depth. A branch to a loop's label jumps to the head of its body, so
// a check placed there runs on every pass, not just on entry.
void instrument_loops(w::ExprList& exprs, w::Index global, w::Index refill) {
  for (w::Expr& e : exprs) {
    switch (e.type()) {
      case w::ExprType::Block: instrument_loops(w::cast<w::BlockExpr>(&e)->block.exprs, global, refill); break;
      case w::ExprType::Loop: {
        auto& body = w::cast<w::LoopExpr>(&e)->block.exprs;
        instrument_loops(body, global, refill);
        prepend_fuel_check(body, global, refill);
        break;
      }
      case w::ExprType::If: {
        auto* i = w::cast<w::IfExpr>(&e);
        instrument_loops(i->true_.exprs, global, refill);
        instrument_loops(i->false_, global, refill);
        break;
      }
      case w::ExprType::Try: {
        auto* t = w::cast<w::TryExpr>(&e);
        instrument_loops(t->block.exprs, global, refill);
        for (auto& c : t->catches) instrument_loops(c.exprs, global, refill);
        break;
      }
      default: break;
    }
  }
}

// Adds the fuel import, counters and checks; the fuel import becomes the module's last import.
// The bytes are rewritten in place where the module allows it (see fuel_binary.cpp); otherwise
// the module goes through wabt's IR: read, instrumented there and written back.
bool instrument(std::string_view bytes, std::vector<std::uint8_t>& out, std::string& error) {
  // On success `out` is complete and the IR is never built; the rest of the function is the slower
  // route for modules this call declines.
  if (detail::add_fuel_to_binary(bytes, kFuelPerRefill, out)) return true;
  w::Errors errors;
  w::Module m;
  w::ReadBinaryOptions options;
  options.features = w::Features();
  if (w::Failed(w::ReadBinaryIr("module", bytes.data(), bytes.size(), options, &errors, &m))) {
    error = w::FormatErrorsToString(errors, w::Location::Type::Binary);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    if (error.empty()) error = "the module could not be read";
    return false;
  }
  // Function indexes count imports first, so the new import takes this number and each defined
  // function moves up one. With 2 imports and 3 defined functions, the refill becomes 2 and the
  // functions 2 to 4 become 3 to 5.
  const w::Index old_imports = m.num_func_imports;

  // All renumbering must be finished before the checks are added: their calls already use the
  // refill's final index, which equals old_imports and would be shifted as well.
  for (w::Func* f : m.funcs) bump_calls(f->exprs, old_imports);
  // Global initializers and element segments can hold ref.func, so they carry function indexes
  // too.
  for (w::Global* g : m.globals) bump_calls(g->init_expr, old_imports);
  for (w::ElemSegment* s : m.elem_segments)
    for (auto& list : s->elem_exprs) bump_calls(list, old_imports);
  for (w::Export* e : m.exports)
    if (e->kind == w::ExternalKind::Func) bump_var(e->var, old_imports);
  for (w::Var* s : m.starts) bump_var(*s, old_imports);

  // The refill's type () -> i32, appended after the module's own types.
  auto type_field = std::make_unique<w::TypeModuleField>();
  auto fuel_type = std::make_unique<w::FuncType>();
  fuel_type->sig.result_types.push_back(w::Type::I32);
  type_field->type = std::move(fuel_type);
  // Read before the append, when the count is still the index the new type will get.
  const w::Index type_index = static_cast<w::Index>(m.types.size());
  m.AppendField(std::move(type_field));

  // The import, placed after every other function import.
  auto import_field = std::make_unique<w::ImportModuleField>();
  auto import = std::make_unique<w::FuncImport>();
  import->module_name = kFuelModule;
  import->field_name = kFuelName;
  import->func.decl.has_func_type = true;
  import->func.decl.type_var = w::Var(type_index, {});
  import->func.decl.sig.result_types.push_back(w::Type::I32);
  // The module's lists hold plain pointers while the field owns the object. Moving the unique_ptr
  // later does not move the object, so this pointer stays good.
  w::Func* import_func = &import->func;
  // Pushed behind imports of every kind, memories and globals included, because create takes the
  // last import to be the refill.
  m.imports.push_back(import.get());
  // Inserted by hand at this place since the list must keep all imported functions ahead of the
  // defined ones; its positions are the function indexes.
  m.funcs.insert(m.funcs.begin() + old_imports, import_func);
  ++m.num_func_imports;
  import_field->import = std::move(import);
  m.fields.push_back(std::move(import_field));

  // The counter, starting empty so the first check asks the host.
  auto global_field = std::make_unique<w::GlobalModuleField>();
  global_field->global.type = w::Type::I32;
  global_field->global.mutable_ = true;
  global_field->global.init_expr.push_back(std::make_unique<w::ConstExpr>(w::Const::I32(0)));
  // The counter goes after all existing globals, so no global index in the module needs shifting.
  const w::Index global_index = static_cast<w::Index>(m.globals.size());
  m.AppendField(std::move(global_field));

  const w::Index refill_index = old_imports;
  // num_func_imports already includes the refill, so the loop starts at the first function with a
  // body.
  for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i) {
    w::Func* f = m.funcs[i];
    instrument_loops(f->exprs, global_index, refill_index);
    // Recursion may pass no loop at all, so each function entry is counted as well.
    prepend_fuel_check(f->exprs, global_index, refill_index);
  }

  w::MemoryStream stream;
  w::WriteBinaryOptions write_options;
  write_options.features = options.features;
  if (w::Failed(w::WriteBinaryModule(&stream, &m, write_options))) {
    error = "the module could not be prepared for running";
    return false;
  }
  out = std::move(stream.output_buffer().data);
  return true;
}

std::string trim_errors(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// 300000 gives "300", 1500 gives "1.5" and 1050 gives "1.05". In the second branch the fraction is
// not zero, so stripping zeros stops before the decimal point.
std::string format_seconds(std::chrono::milliseconds ms) {
  char buf[64];
  const long long v = ms.count();
  if (v % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld", v / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%lld.%03lld", v / 1000, v % 1000);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    return s;
  }
  return buf;
}

// A module as the interpreter loads it: instrumented, validated and decoded. The same bytes give
// the same description, so it is kept for the next instance of that module.
struct PreparedModule {
  // The module as the caller passed it, before instrumentation, since that is what the next load
  // is compared with.
  std::string bytes;
  std::size_t hash = 0;
  wi::ModuleDesc desc;
};

constexpr std::size_t kPreparedCacheEntries = 8;

// Looks `bytes` up among the recently prepared modules (a hit compares every byte, so a hash
// collision can never hand out another module), or prepares it and keeps it. A module that fails
// to prepare is not kept: the next load reports the same error again.
std::shared_ptr<const PreparedModule> prepare_module(std::string_view bytes, std::string& error) {
  static std::mutex mutex;
  static std::list<std::shared_ptr<const PreparedModule>> cache;  // most recently used first
  const std::size_t hash = std::hash<std::string_view>{}(bytes);
  {
    // Held only for the search. Preparing runs unlocked, so a slow module does not hold up other
    // loads; two threads that miss on the same module at once both prepare it and both results are
    // kept.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if ((*it)->hash == hash && (*it)->bytes == bytes) {
        // Relinks the entry at the front without copying it, which keeps the list in order of last
        // use.
        cache.splice(cache.begin(), cache, it);
        return cache.front();
      }
    }
  }

  std::vector<std::uint8_t> instrumented;
  if (!instrument(bytes, instrumented, error)) return nullptr;
  auto prepared = std::make_shared<PreparedModule>();
  w::Errors errors;
  w::ReadBinaryOptions options;
  options.features = w::Features();
  if (w::Failed(wi::ReadBinaryInterp("module", instrumented.data(), instrumented.size(), options, &errors,
                                     &prepared->desc))) {
    auto text = trim_errors(w::FormatErrorsToString(errors, w::Location::Type::Binary));
    error = text.empty() ? "the module is not valid" : text;
    return nullptr;
  }
  // A copy of its own, because `bytes` only views the caller's memory and the cache entry outlives
  // this call.
  prepared->bytes = std::string(bytes);
  prepared->hash = hash;

  std::lock_guard<std::mutex> lock(mutex);
  cache.push_front(prepared);
  // Each insert adds one entry, so dropping one is enough. Callers still holding the dropped
  // description keep it alive through their shared_ptr.
  if (cache.size() > kPreparedCacheEntries) cache.pop_back();
  return prepared;
}

}  // namespace

std::string time_limit_text(std::chrono::milliseconds limit) {
  return "the extension ran longer than its time limit of " + format_seconds(limit) + " s";
}

std::string call_depth_text() {
  return "the extension calls itself again from inside host calls more than " + std::to_string(kMaxCallDepth) + " deep";
}

struct Instance::State {
  Instance* self = nullptr;
  Limits limits;
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
  int depth = 0;                 // guest calls now running, one inside the other
  bool nested_too_deep = false;  // a call went past kMaxCallDepth
  // Declared ahead of the handles below so that it is destroyed after them: they refer to objects
  // living in this store.
  wi::Store store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  std::vector<wi::HostFunc::Ptr> host_funcs;
  std::vector<HostFn> callbacks;

  // The description and the instance list their exports in the same order, so the index found in
  // one serves the other. An export of the right name but another kind does not match and gives
  // Null.
  wi::Ref find_export(const std::string& name, wi::ExternKind kind) {
    const auto& exports = module->desc().exports;
    for (std::size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].type.name == name && exports[i].type.type->kind == kind) return instance->exports()[i];
    }
    return wi::Ref::Null;
  }
};

// Host functions get the instance through `self`. The pointer stays right because an Instance can
// be neither copied nor moved.
Instance::Instance(std::unique_ptr<State> state) : state_(std::move(state)) { state_->self = this; }
// Defined here, where State is complete, as the unique_ptr needs the full type to delete it.
Instance::~Instance() = default;

std::unique_ptr<Instance> Instance::create(std::string_view module, const ImportResolver& resolve, const Limits& limits,
                                           LoadError* error) {
  auto fail = [&](LoadError::Kind kind, std::string message) -> std::unique_ptr<Instance> {
    if (error) *error = LoadError{kind, std::move(message)};
    return nullptr;
  };
  // Tested first, so an oversized module costs no hashing or parsing.
  if (module.size() > limits.module_bytes) {
    return fail(LoadError::Kind::Parse, "the module is " + std::to_string(module.size()) +
                                            " bytes; the host loads modules of at most " +
                                            std::to_string(limits.module_bytes) + " bytes");
  }
  std::string message;
  auto prepared = prepare_module(module, message);
  if (!prepared) return fail(LoadError::Kind::Parse, message);

  auto state = std::make_unique<State>();
  state->limits = limits;
  // Set after preparation, so reading and instrumenting the module do not use up the guest's time;
  // instantiation and the start function do.
  state->deadline = std::chrono::steady_clock::now() + limits.time;
  auto inst = std::unique_ptr<Instance>(new Instance(std::move(state)));
  State& s = *inst->state_;

  // The limits below are this instance's: they change the copy, never the kept description.
  wi::ModuleDesc desc = prepared->desc;

  // Rounds down to whole pages: the default 1 GiB gives 16384, and 100,000 bytes give 1.
  const std::uint64_t max_pages = limits.memory_bytes / kPageSize;
  for (auto& mem : desc.memories) {
    auto& l = mem.type.limits;
    if (l.initial > max_pages) {
      return fail(LoadError::Kind::Instantiate, "the module asks for " + std::to_string(l.initial * kPageSize >> 20) +
                                                    " MiB of memory at start; the host allows " +
                                                    std::to_string(limits.memory_bytes >> 20) + " MiB");
    }
    // Lowers a missing or larger maximum and leaves a smaller one: with a cap of 16384 pages, a
    // maximum of 65536 becomes 16384 and one of 100 stays. Growth at run time is then bounded by
    // the interpreter itself.
    if (!l.has_max || l.max > max_pages) {
      l.max = max_pages;
      l.has_max = true;
    }
  }
  for (auto& table : desc.tables) {
    auto& l = table.type.limits;
    if (l.initial > limits.table_entries) {
      return fail(LoadError::Kind::Instantiate, "the module asks for a table of " + std::to_string(l.initial) +
                                                    " entries; the host allows " +
                                                    std::to_string(limits.table_entries));
    }
    if (!l.has_max || l.max > limits.table_entries) {
      l.max = limits.table_entries;
      l.has_max = true;
    }
  }

  wi::RefVec imports;
  State* sp = &s;
  // The instrumented module has at least the fuel import, so the subtraction cannot wrap.
  const std::size_t fuel_import = desc.imports.size() - 1;
  for (std::size_t i = 0; i < desc.imports.size(); ++i) {
    const auto& it = desc.imports[i].type;
    // Null for a memory, table or global import. Such an import gets no signature below and is
    // refused as unknown.
    auto* ft = it.type->kind == wi::ExternKind::Func ? static_cast<wi::FuncType*>(it.type.get()) : nullptr;
    if (i == fuel_import) {
      auto refill = [sp](wi::Thread&, const wi::Values&, wi::Values& results, wi::Trap::Ptr* trap) -> w::Result {
        // Once set, timed_out makes every later refill trap without reading the clock again.
        if (sp->timed_out || std::chrono::steady_clock::now() >= sp->deadline) {
          sp->timed_out = true;
          *trap = wi::Trap::New(sp->store, time_limit_text(sp->limits.time));
          return w::Result::Error;
        }
        results[0] = wi::Value::Make(static_cast<wi::u32>(kFuelPerRefill));
        return w::Result::Ok;
      };
      auto f = wi::HostFunc::New(s.store, *ft, refill);
      imports.push_back(f.ref());
      s.host_funcs.push_back(f);
      continue;
    }
    std::optional<Signature> sig = ft ? to_signature(*ft) : std::nullopt;
    std::optional<HostFn> fn = sig ? resolve(it.module, it.name, *sig) : std::nullopt;
    if (!fn) {
      return fail(LoadError::Kind::Instantiate,
                  "unknown import: the host offers no \"" + it.module + "\" \"" + it.name + "\" of this type");
    }
    s.callbacks.push_back(std::move(*fn));
    // The closure keeps an index, not a pointer, because `callbacks` can reallocate while further
    // imports are added.
    const std::size_t index = s.callbacks.size() - 1;
    Signature signature = *sig;
    auto cb = [sp, index, signature](wi::Thread&, const wi::Values& params, wi::Values& results,
                                     wi::Trap::Ptr* trap) -> w::Result {
      std::vector<Val> args;
      args.reserve(params.size());
      for (std::size_t k = 0; k < params.size(); ++k) args.push_back(from_value(signature.params[k], params[k]));
      std::vector<Val> out;
      // Results start as zeros of the right type, so a callback that leaves one alone returns 0.
      // The type tag picks the conversion on the way back, so a callback should keep it.
      for (auto t : signature.results) out.push_back(Val{t, 0});
      HostOutcome outcome = sp->callbacks[index](*sp->self, args, out);
      // A host function may ignore the failure of a guest call it made. These tests turn that
      // failure into a trap, so the guest cannot run on; a trap the callback set itself takes
      // precedence.
      if (!outcome.trap && sp->timed_out) outcome.trap = time_limit_text(sp->limits.time);
      if (!outcome.trap && sp->nested_too_deep) outcome.trap = call_depth_text();
      if (outcome.trap) {
        *trap = wi::Trap::New(sp->store, *outcome.trap);
        return w::Result::Error;
      }
      for (std::size_t k = 0; k < results.size() && k < out.size(); ++k) results[k] = to_value(out[k]);
      return w::Result::Ok;
    };
    auto f = wi::HostFunc::New(s.store, *ft, cb);
    imports.push_back(f.ref());
    s.host_funcs.push_back(f);
  }

  s.module = wi::Module::New(s.store, std::move(desc));
  wi::Trap::Ptr trap;
  // Imports are matched by position, hence one push per import in the loop above. The start
  // function runs here and may call host functions, so the callbacks, the deadline and `self` have
  // to be in place already.
  s.instance = wi::Instance::Instantiate(s.store, s.module.ref(), imports, &trap);
  if (!s.instance) {
    return fail(LoadError::Kind::Instantiate, trap ? trap->message() : "the module could not be instantiated");
  }
  return inst;
}

// Tables, globals and other kinds are all reported as Other; None means no export has this name.
ExportKind Instance::export_kind(const std::string& name) const {
  for (const auto& e : state_->module->desc().exports) {
    if (e.type.name != name) continue;
    switch (e.type.type->kind) {
      case wi::ExternKind::Func: return ExportKind::Func;
      case wi::ExternKind::Memory: return ExportKind::Memory;
      default: return ExportKind::Other;
    }
  }
  return ExportKind::None;
}

std::optional<Signature> Instance::func_signature(const std::string& name) const {
  for (const auto& e : state_->module->desc().exports) {
    if (e.type.name == name && e.type.type->kind == wi::ExternKind::Func) {
      return to_signature(*static_cast<const wi::FuncType*>(e.type.type.get()));
    }
  }
  return std::nullopt;
}

// The address is fetched anew on each call, as growing the memory can move its data. find_export
// has already matched the kind, which the unchecked UnsafeGet relies on.
std::optional<MemoryView> Instance::memory(const std::string& name) {
  wi::Ref ref = state_->find_export(name, wi::ExternKind::Memory);
  if (ref == wi::Ref::Null) return std::nullopt;
  auto mem = state_->store.UnsafeGet<wi::Memory>(ref);
  return MemoryView{mem->UnsafeData(), mem->ByteSize()};
}

CallOutcome Instance::call(const std::string& name, const std::vector<Val>& args) {
  CallOutcome outcome;
  State& s = *state_;
  if (s.timed_out) {
    outcome.error = time_limit_text(s.limits.time);
    outcome.timed_out = true;
    return outcome;
  }
  // Every nested call runs on a native stack frame of its own (and an interpreter thread):
  // without a bound, a guest whose allocator calls a host function that calls the allocator
  // overflows the stack.
  if (s.nested_too_deep || s.depth >= kMaxCallDepth) {
    // Set even though only this inner call fails: the flag makes the enclosing host functions
    // trap, so the whole chain unwinds. With 8 calls running, the ninth ends up here.
    s.nested_too_deep = true;
    outcome.error = call_depth_text();
    return outcome;
  }
  wi::Ref ref = s.find_export(name, wi::ExternKind::Func);
  // Gives nothing also for a function whose types have no ValType, which is then reported like a
  // missing export.
  auto sig = func_signature(name);
  if (ref == wi::Ref::Null || !sig) {
    outcome.error = "the module exports no function \"" + name + "\"";
    return outcome;
  }
  if (sig->params.size() != args.size()) {
    outcome.error = "\"" + name + "\" takes " + std::to_string(sig->params.size()) + " arguments";
    return outcome;
  }
  wi::Values params;
  for (std::size_t i = 0; i < args.size(); ++i) {
    Val a = args[i];
    // The signature decides the type, not the caller's tag: a value tagged I64 passed for an i32
    // parameter is cut to its low 32 bits.
    a.type = sig->params[i];
    params.push_back(to_value(a));
  }
  auto func = s.store.UnsafeGet<wi::Func>(ref);
  wi::Values results;
  wi::Trap::Ptr trap;
  wi::Thread thread(s.store);
  // Raised only around the call, so a call made from a host function inside it sees the higher
  // depth. It is lowered on success and failure alike.
  ++s.depth;
  const bool failed = w::Failed(func->Call(thread, params, results, &trap));
  --s.depth;
  if (failed) {
    outcome.timed_out = s.timed_out;
    // The time limit comes first, then the depth, then the trap's own text, so the outermost
    // caller gets the root cause even when a host function reported something else on the way.
    outcome.error = s.timed_out         ? time_limit_text(s.limits.time)
                    : s.nested_too_deep ? call_depth_text()
                    : trap              ? trap->message()
                                        : "the call failed";
    return outcome;
  }
  // The flag ends the instance's use, so a call that returned normally still reports the failure
  // and its results are dropped.
  if (s.nested_too_deep) {
    outcome.error = call_depth_text();
    return outcome;
  }
  outcome.ok = true;
  for (std::size_t i = 0; i < results.size() && i < sig->results.size(); ++i) {
    outcome.results.push_back(from_value(sig->results[i], results[i]));
  }
  return outcome;
}

bool Instance::timed_out() const { return state_->timed_out; }
bool Instance::nested_too_deep() const { return state_->nested_too_deep; }
const Limits& Instance::limits() const { return state_->limits; }

}  // namespace vorn::wasm
