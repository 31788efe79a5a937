// The fuel counter written straight into the module's bytes: the function bodies are walked
// instruction by instruction to find the loops and the function-index operands; everything else
// is copied as it stands, with the counts and sizes that change encoded anew.
//
// Added to the module: the type () -> i32, the import "vorn:engine" "fuel" of that type (the last
// import, so every defined function's index grows by one), a mutable i32 global (the call
// counter, the last global) and one i32 local in every function with a loop (the loop counter of
// that call).
//
//   at the start of every body that calls or loops:
//                                i32.const N; local.set $loops (when the body has a loop);
//                                block; global.get $calls; br_if 0; call $fuel; global.set $calls; end;
//                                global.get $calls; i32.const 1; i32.sub; global.set $calls
//   at the head of every loop:   block; local.get $loops; i32.const 1; i32.sub; local.tee $loops;
//                                br_if 0; call $fuel; local.set $loops; end
//
// An endless run either loops without end in one call or makes calls without end, so one of the
// two counters runs out and the refill looks at the clock. A body without loops and calls (a
// leaf) runs each of its instructions at most once per call, and whoever calls it has counted
// that call already (its own entry or the loop it calls from): leaves go without a check, which
// the many small helpers of a C++ module would otherwise pay for at every call. Anything this walk does not know (an
// opcode of a proposal the engine does not enable, an encoding it did not expect, blocks that do
// not close at the end of their body) makes it decline, and the caller takes the slower road
// through wabt's IR. The interpreter validates the result as it would the module itself.

#include "fuel_binary.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vorn::wasm::detail {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t c = v & 0x7f;
    v >>= 7;
    if (v) c |= 0x80;
    out.push_back(c);
  } while (v);
}

void put_sleb(Bytes& out, std::int64_t v) {
  bool more = true;
  while (more) {
    std::uint8_t c = v & 0x7f;
    v >>= 7;
    more = !((v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40)));
    if (more) c |= 0x80;
    out.push_back(c);
  }
}

void put_name(Bytes& out, const char* s) {
  const std::size_t n = std::strlen(s);
  put_leb(out, n);
  out.insert(out.end(), s, s + n);
}

// A cursor over a byte range; any read past the end or any malformed number sets `bad`.
struct Cursor {
  const std::uint8_t* base;
  std::size_t pos;
  std::size_t end;
  bool bad = false;

  bool done() const { return pos >= end; }
  std::uint8_t byte() {
    if (pos >= end) {
      bad = true;
      return 0;
    }
    return base[pos++];
  }
  std::uint64_t leb(int max_bits = 32) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < max_bits + 7; shift += 7) {
      const std::uint8_t c = byte();
      if (bad) return 0;
      v |= std::uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    bad = true;
    return 0;
  }
  void sleb(int max_bits) {
    for (int shift = 0; shift < max_bits + 7; shift += 7) {
      const std::uint8_t c = byte();
      if (bad || !(c & 0x80)) return;
    }
    bad = true;
  }
  void skip(std::size_t n) {
    if (end - pos < n) {
      bad = true;
      pos = end;
      return;
    }
    pos += n;
  }
};

bool is_value_type(std::uint8_t t) { return (t >= 0x7b && t <= 0x7f) || t == 0x70 || t == 0x6f; }

// One change to the original bytes: [from, to) is replaced by `bytes`.
struct Edit {
  std::size_t from, to;
  Bytes bytes;
};

// A function index operand at [from, to) holding `index`.
struct IndexOperand {
  std::size_t from, to;
  std::uint32_t index;
};

// The loops and function-index operands of one function body.
struct Body {
  std::size_t start = 0, end = 0;  // the body, after its size
  std::size_t code = 0;            // the first instruction, after the locals
  std::uint64_t groups = 0;        // local declaration groups
  std::uint64_t locals = 0;        // locals declared
  std::vector<std::size_t> loops;  // just after each loop's block type
  std::vector<IndexOperand> calls;
  bool calls_out = false;  // a call or call_indirect
};

// An empty block type, a value type, or a type index (a signed 33-bit number).
void skip_block_type(Cursor& c) {
  if (c.pos >= c.end) {
    c.bad = true;
    return;
  }
  const std::uint8_t t = c.base[c.pos];
  if (t == 0x40 || is_value_type(t)) {
    c.byte();
    return;
  }
  c.sleb(33);
}

void skip_memarg(Cursor& c) {
  c.leb();
  c.leb(64);
}

// Walks the instructions of a body to its final `end`, noting loops and function-index
// operands. False for an opcode outside the features the engine runs, or a body whose blocks do
// not close exactly at its end.
bool scan_body(Cursor& c, Body& body) {
  std::uint64_t depth = 1;
  while (!c.bad && c.pos < c.end) {
    const std::uint8_t op = c.byte();
    switch (op) {
      case 0x02:
      case 0x04:
        skip_block_type(c);
        ++depth;
        break;
      case 0x03:
        skip_block_type(c);
        ++depth;
        body.loops.push_back(c.pos);
        break;
      case 0x0b:
        if (--depth == 0) return !c.bad && c.pos == c.end;
        break;
      case 0x0c:
      case 0x0d:
      case 0x20:
      case 0x21:
      case 0x22:
      case 0x23:
      case 0x24:
      case 0x25:
      case 0x26: c.leb(); break;
      case 0x0e: {
        const std::uint64_t n = c.leb();
        for (std::uint64_t i = 0; i <= n && !c.bad; ++i) c.leb();
        break;
      }
      case 0x10:
      case 0xd2: {
        if (op == 0x10) body.calls_out = true;
        const std::size_t from = c.pos;
        const auto index = static_cast<std::uint32_t>(c.leb());
        body.calls.push_back({from, c.pos, index});
        break;
      }
      case 0x11:
        body.calls_out = true;
        c.leb();
        c.leb();
        break;
      case 0x1c: {
        const std::uint64_t n = c.leb();
        for (std::uint64_t i = 0; i < n && !c.bad; ++i)
          if (!is_value_type(c.byte())) return false;
        break;
      }
      case 0x3f:
      case 0x40:
      case 0xd0: c.byte(); break;
      case 0x41: c.sleb(32); break;
      case 0x42: c.sleb(64); break;
      case 0x43: c.skip(4); break;
      case 0x44: c.skip(8); break;
      case 0xfc: {
        const std::uint64_t sub = c.leb();
        if (sub <= 7) break;
        switch (sub) {
          case 8:   // memory.init segment memory
          case 10:  // memory.copy memory memory
          case 12:  // table.init segment table
          case 14:  // table.copy table table
            c.leb();
            c.leb();
            break;
          case 9:   // data.drop
          case 11:  // memory.fill
          case 13:  // elem.drop
          case 15:  // table.grow
          case 16:  // table.size
          case 17:  // table.fill
            c.leb();
            break;
          default: return false;
        }
        break;
      }
      case 0xfd: {
        const std::uint64_t sub = c.leb();
        if (sub <= 11 || sub == 92 || sub == 93) {
          skip_memarg(c);
        } else if (sub == 12 || sub == 13) {
          c.skip(16);
        } else if (sub >= 21 && sub <= 34) {
          c.byte();
        } else if (sub >= 84 && sub <= 91) {
          skip_memarg(c);
          c.byte();
        } else if (sub > 255) {
          return false;
        }
        break;
      }
      default:
        if ((op >= 0x28 && op <= 0x3e)) {
          skip_memarg(c);
        } else if (op == 0x00 || op == 0x01 || op == 0x05 || op == 0x0f || op == 0x1a || op == 0x1b ||
                   (op >= 0x45 && op <= 0xc4) || op == 0xd1) {
          // no operands
        } else {
          return false;  // exceptions, tail calls, threads and anything later: not rewritten here
        }
    }
  }
  return false;
}

struct Section {
  std::uint8_t id;
  std::size_t start, end;  // the payload
};

// The place of a section in the module's order.
int rank(std::uint8_t id) {
  switch (id) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    case 5: return 5;
    case 13: return 6;
    case 6: return 7;
    case 7: return 8;
    case 8: return 9;
    case 9: return 10;
    case 12: return 11;
    case 10: return 12;
    case 11: return 13;
    default: return 0;
  }
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view in) : in_(reinterpret_cast<const std::uint8_t*>(in.data())), size_(in.size()) {}

  bool run(Bytes& out, std::uint32_t fuel_per_refill) {
    if (!split_sections()) return false;
    refill_ = fuel_per_refill;

    for (const Section& s : sections_) {
      Cursor c{in_, s.start, s.end};
      switch (s.id) {
        case 1: ok_ &= read_types(c); break;
        case 2: ok_ &= read_imports(c); break;
        case 3: ok_ &= read_functions(c); break;
        case 6: ok_ &= read_globals(c); break;
        case 10: ok_ &= read_code(c); break;
        default: break;
      }
    }
    if (!ok_ || func_types_.size() != bodies_.size()) return false;
    fuel_index_ = func_imports_;
    calls_global_ = global_imports_ + defined_globals_;

    out.assign(in_, in_ + 8);
    bool type_done = false, import_done = false, global_done = false;
    auto emit_missing = [&](int before) {
      if (!type_done && before > rank(1)) {
        emit_section(out, 1, Bytes{1, 0x60, 0x00, 0x01, 0x7f});
        type_done = true;
      }
      if (!import_done && before > rank(2)) {
        Bytes body{1};
        append_fuel_import(body);
        emit_section(out, 2, body);
        import_done = true;
      }
      if (!global_done && before > rank(6)) {
        Bytes body{1};
        append_calls_global(body);
        emit_section(out, 6, body);
        global_done = true;
      }
    };
    for (const Section& s : sections_) {
      if (s.id == 0) {
        if (!is_name_section(s)) copy_section(out, s);
        continue;
      }
      emit_missing(rank(s.id));
      Bytes body;
      switch (s.id) {
        case 1:
          body = with_count_plus_one(s, [](Bytes& b) { b.insert(b.end(), {0x60, 0x00, 0x01, 0x7f}); });
          type_done = true;
          break;
        case 2:
          body = with_count_plus_one(s, [&](Bytes& b) { append_fuel_import(b); });
          import_done = true;
          break;
        case 6:
          body = rewrite_globals(s);
          global_done = true;
          break;
        case 7: body = rewrite_exports(s); break;
        case 8: body = rewrite_start(s); break;
        case 9: body = rewrite_elements(s); break;
        case 10: body = rewrite_code(s); break;
        default: copy_section(out, s); continue;
      }
      if (!ok_) return false;
      emit_section(out, s.id, body);
    }
    emit_missing(100);
    return ok_;
  }

 private:
  bool split_sections() {
    if (size_ < 8 || std::memcmp(in_, "\0asm\x01\0\0\0", 8) != 0) return false;
    Cursor c{in_, 8, size_};
    while (!c.done()) {
      const std::uint8_t id = c.byte();
      const std::uint64_t n = c.leb();
      if (c.bad || n > size_ - c.pos) return false;
      if (id != 0 && rank(id) == 0) return false;
      sections_.push_back({id, c.pos, c.pos + static_cast<std::size_t>(n)});
      c.pos += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool is_name_section(const Section& s) const {
    Cursor c{in_, s.start, s.end};
    const std::uint64_t n = c.leb();
    return !c.bad && n == 4 && s.end - c.pos >= 4 && std::memcmp(in_ + c.pos, "name", 4) == 0;
  }

  static void emit_section(Bytes& out, std::uint8_t id, const Bytes& body) {
    out.push_back(id);
    put_leb(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  }
  void copy_section(Bytes& out, const Section& s) const {
    out.push_back(s.id);
    put_leb(out, s.end - s.start);
    out.insert(out.end(), in_ + s.start, in_ + s.end);
  }

  // The payload with its leading count one higher and `append` written after the entries.
  template <typename F>
  Bytes with_count_plus_one(const Section& s, F append) {
    Cursor c{in_, s.start, s.end};
    const std::uint64_t n = c.leb();
    if (c.bad) {
      ok_ = false;
      return {};
    }
    Bytes b;
    put_leb(b, n + 1);
    b.insert(b.end(), in_ + c.pos, in_ + s.end);
    append(b);
    return b;
  }

  void append_fuel_import(Bytes& b) const {
    put_name(b, "vorn:engine");
    put_name(b, "fuel");
    b.push_back(0x00);
    put_leb(b, type_count_);
  }
  void append_calls_global(Bytes& b) const { b.insert(b.end(), {0x7f, 0x01, 0x41, 0x00, 0x0b}); }

  bool read_types(Cursor& c) {
    const std::uint64_t n = c.leb();
    for (std::uint64_t i = 0; i < n && !c.bad; ++i) {
      if (c.byte() != 0x60) return false;
      const std::uint64_t params = c.leb();
      for (std::uint64_t k = 0; k < params; ++k)
        if (!is_value_type(c.byte())) return false;
      const std::uint64_t results = c.leb();
      for (std::uint64_t k = 0; k < results; ++k)
        if (!is_value_type(c.byte())) return false;
      param_counts_.push_back(static_cast<std::uint32_t>(params));
    }
    type_count_ = static_cast<std::uint32_t>(n);
    return !c.bad && c.done();
  }

  void skip_limits(Cursor& c) {
    const std::uint8_t flags = c.byte();
    if (flags > 1) c.bad = true;
    c.leb();
    if (flags & 1) c.leb();
  }

  bool read_imports(Cursor& c) {
    const std::uint64_t n = c.leb();
    for (std::uint64_t i = 0; i < n && !c.bad; ++i) {
      c.skip(c.leb());
      c.skip(c.leb());
      switch (c.byte()) {
        case 0:
          c.leb();
          ++func_imports_;
          break;
        case 1:
          if (!is_value_type(c.byte())) return false;
          skip_limits(c);
          break;
        case 2: skip_limits(c); break;
        case 3:
          if (!is_value_type(c.byte())) return false;
          c.byte();
          ++global_imports_;
          break;
        default: return false;
      }
    }
    return !c.bad && c.done();
  }

  bool read_functions(Cursor& c) {
    const std::uint64_t n = c.leb();
    for (std::uint64_t i = 0; i < n && !c.bad; ++i) func_types_.push_back(static_cast<std::uint32_t>(c.leb()));
    return !c.bad && c.done();
  }

  bool read_code(Cursor& c) {
    const std::uint64_t n = c.leb();
    for (std::uint64_t i = 0; i < n && !c.bad; ++i) {
      const std::uint64_t size = c.leb();
      if (c.bad || size > c.end - c.pos) return false;
      Body body;
      body.start = c.pos;
      body.end = c.pos + static_cast<std::size_t>(size);
      Cursor b{in_, body.start, body.end};
      body.groups = b.leb();
      for (std::uint64_t g = 0; g < body.groups && !b.bad; ++g) {
        body.locals += b.leb();
        if (!is_value_type(b.byte())) return false;
      }
      body.code = b.pos;
      if (b.bad || body.locals > 50'000 || !scan_body(b, body)) return false;
      c.pos = body.end;
      bodies_.push_back(std::move(body));
    }
    return !c.bad && c.done();
  }

  bool read_globals(Cursor& c) {
    const std::uint64_t n = c.leb();
    for (std::uint64_t i = 0; i < n && !c.bad; ++i) {
      if (!is_value_type(c.byte())) return false;
      c.byte();
      if (!const_expr(c)) return false;
    }
    defined_globals_ = static_cast<std::uint32_t>(n);
    return !c.bad && c.done();
  }

  // One constant expression (a single instruction and `end`); a ref.func operand is noted.
  bool const_expr(Cursor& c, std::vector<IndexOperand>* operands = nullptr) {
    switch (c.byte()) {
      case 0x41: c.sleb(32); break;
      case 0x42: c.sleb(64); break;
      case 0x43: c.skip(4); break;
      case 0x44: c.skip(8); break;
      case 0x23: c.leb(); break;
      case 0xd0: c.byte(); break;
      case 0xd2: {
        const std::size_t from = c.pos;
        const auto index = static_cast<std::uint32_t>(c.leb());
        if (operands) operands->push_back({from, c.pos, index});
        break;
      }
      case 0xfd:
        if (c.leb() != 12) return false;
        c.skip(16);
        break;
      default: return false;
    }
    return !c.bad && c.byte() == 0x0b && !c.bad;
  }

  // A function index operand rewritten when it names a defined function.
  void shift(std::vector<Edit>& edits, const IndexOperand& op) const {
    if (op.index < func_imports_) return;
    Edit e{op.from, op.to, {}};
    put_leb(e.bytes, std::uint64_t(op.index) + 1);
    edits.push_back(std::move(e));
  }

  Bytes apply(std::size_t from, std::size_t to, std::vector<Edit>& edits) const {
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
    Bytes out;
    std::size_t at = from;
    for (const Edit& e : edits) {
      out.insert(out.end(), in_ + at, in_ + e.from);
      out.insert(out.end(), e.bytes.begin(), e.bytes.end());
      at = e.to;
    }
    out.insert(out.end(), in_ + at, in_ + to);
    return out;
  }

  Bytes rewrite_globals(const Section& s) {
    Cursor c{in_, s.start, s.end};
    const std::uint64_t n = c.leb();
    std::vector<IndexOperand> refs;
    for (std::uint64_t i = 0; i < n; ++i) {
      c.byte();
      c.byte();
      if (!const_expr(c, &refs)) {
        ok_ = false;
        return {};
      }
    }
    std::vector<Edit> edits;
    Edit count{s.start, leb_end(s.start), {}};
    put_leb(count.bytes, n + 1);
    edits.push_back(std::move(count));
    for (const auto& r : refs) shift(edits, r);
    Bytes b = apply(s.start, s.end, edits);
    append_calls_global(b);
    return b;
  }

  std::size_t leb_end(std::size_t at) const {
    Cursor c{in_, at, size_};
    c.leb();
    return c.pos;
  }

  Bytes rewrite_exports(const Section& s) {
    Cursor c{in_, s.start, s.end};
    const std::uint64_t n = c.leb();
    std::vector<Edit> edits;
    for (std::uint64_t i = 0; i < n && !c.bad; ++i) {
      c.skip(c.leb());
      const std::uint8_t kind = c.byte();
      const std::size_t from = c.pos;
      const auto index = static_cast<std::uint32_t>(c.leb());
      if (kind == 0) shift(edits, {from, c.pos, index});
    }
    if (c.bad || !c.done()) ok_ = false;
    return apply(s.start, s.end, edits);
  }

  Bytes rewrite_start(const Section& s) {
    Cursor c{in_, s.start, s.end};
    const auto index = static_cast<std::uint32_t>(c.leb());
    if (c.bad || !c.done()) ok_ = false;
    std::vector<Edit> edits;
    shift(edits, {s.start, c.pos, index});
    return apply(s.start, s.end, edits);
  }

  Bytes rewrite_elements(const Section& s) {
    Cursor c{in_, s.start, s.end};
    const std::uint64_t n = c.leb();
    std::vector<IndexOperand> refs;
    for (std::uint64_t i = 0; i < n && !c.bad && ok_; ++i) {
      const std::uint64_t flags = c.leb();
      if (flags > 7) {
        ok_ = false;
        break;
      }
      const bool passive = flags & 1, explicit_table = flags & 2, exprs = flags & 4;
      if (!passive && explicit_table) c.leb();
      if (!passive && !const_expr(c)) ok_ = false;
      if (passive || explicit_table) c.byte();  // element kind or reference type
      const std::uint64_t count = c.leb();
      for (std::uint64_t k = 0; k < count && !c.bad && ok_; ++k) {
        if (exprs) {
          if (!const_expr(c, &refs)) ok_ = false;
        } else {
          const std::size_t from = c.pos;
          const auto index = static_cast<std::uint32_t>(c.leb());
          refs.push_back({from, c.pos, index});
        }
      }
    }
    if (c.bad || !c.done()) ok_ = false;
    std::vector<Edit> edits;
    for (const auto& r : refs) shift(edits, r);
    return apply(s.start, s.end, edits);
  }

  Bytes loop_check(std::uint32_t local) const {
    Bytes b{0x02, 0x40, 0x20};
    put_leb(b, local);
    b.insert(b.end(), {0x41, 0x01, 0x6b, 0x22});
    put_leb(b, local);
    b.insert(b.end(), {0x0d, 0x00, 0x10});
    put_leb(b, fuel_index_);
    b.push_back(0x21);
    put_leb(b, local);
    b.push_back(0x0b);
    return b;
  }

  Bytes entry_check(std::optional<std::uint32_t> loops_local) const {
    Bytes b;
    if (loops_local) {
      b.push_back(0x41);
      put_sleb(b, refill_);
      b.push_back(0x21);
      put_leb(b, *loops_local);
    }
    b.insert(b.end(), {0x02, 0x40, 0x23});
    put_leb(b, calls_global_);
    b.insert(b.end(), {0x0d, 0x00, 0x10});
    put_leb(b, fuel_index_);
    b.push_back(0x24);
    put_leb(b, calls_global_);
    b.insert(b.end(), {0x0b, 0x23});
    put_leb(b, calls_global_);
    b.insert(b.end(), {0x41, 0x01, 0x6b, 0x24});
    put_leb(b, calls_global_);
    return b;
  }

  Bytes rewrite_code(const Section& s) {
    Bytes out;
    put_leb(out, bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      const Body& body = bodies_[i];
      const std::uint32_t type = func_types_[i];
      if (body.start < s.start || body.end > s.end || type >= param_counts_.size()) {
        ok_ = false;
        return {};
      }
      // A body with a loop gets one more local, an i32 after all the others: its loop counter.
      const bool loops = !body.loops.empty();
      const auto loops_local = static_cast<std::uint32_t>(param_counts_[type] + body.locals);
      Bytes fn;
      put_leb(fn, body.groups + (loops ? 1 : 0));
      fn.insert(fn.end(), in_ + leb_end(body.start), in_ + body.code);
      if (loops) fn.insert(fn.end(), {0x01, 0x7f});

      std::vector<Edit> edits;
      if (loops || body.calls_out) {
        edits.push_back(
            {body.code, body.code, entry_check(loops ? std::optional<std::uint32_t>(loops_local) : std::nullopt)});
      }
      const Bytes check = loop_check(loops_local);
      for (std::size_t at : body.loops) edits.push_back({at, at, check});
      for (const IndexOperand& op : body.calls) shift(edits, op);
      Bytes rest = apply(body.code, body.end, edits);
      fn.insert(fn.end(), rest.begin(), rest.end());
      put_leb(out, fn.size());
      out.insert(out.end(), fn.begin(), fn.end());
    }
    return out;
  }

  const std::uint8_t* in_;
  std::size_t size_;
  std::vector<Section> sections_;
  std::vector<Body> bodies_;
  std::vector<std::uint32_t> param_counts_;
  std::vector<std::uint32_t> func_types_;
  std::uint32_t type_count_ = 0;
  std::uint32_t func_imports_ = 0;
  std::uint32_t global_imports_ = 0;
  std::uint32_t defined_globals_ = 0;
  std::uint32_t fuel_index_ = 0;
  std::uint32_t calls_global_ = 0;
  std::uint32_t refill_ = 0;
  bool ok_ = true;
};

}  // namespace

bool add_fuel_to_binary(std::string_view module, std::uint32_t fuel_per_refill, std::vector<std::uint8_t>& out) {
  Rewriter rewriter(module);
  if (rewriter.run(out, fuel_per_refill)) return true;
  out.clear();
  return false;
}

}  // namespace vorn::wasm::detail
