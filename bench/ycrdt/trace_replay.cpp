// Replays an editing trace (gzipped JSON: {"txns":[{"patches":[[pos,del,ins]]}], "endContent":..})
// into one text, one transaction per edit, and reports how long that took, how long the final
// state takes to encode and to decode, and the encoded size. The encoded state is written to
// --out so that it can be compared with what yjs produces for the same trace and client id.
// The trace counts positions in code points; they are turned into the text's UTF-8 byte offsets
// once, before the timed replay.
//
//   ycrdt_trace_replay --trace automerge-paper.json.gz --client-id 1 --out state.bin
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "code_points.hpp"
#include "ycrdt/ycrdt.hpp"

namespace {
bool read_gz(const std::string& path, std::string& out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return n == 0;
}

// pos and del count code points as read, UTF-8 bytes once converted.
struct Edit {
  std::uint64_t pos;
  std::uint64_t del;
  std::string ins;
};

// Collects [pos, del, ins] patches, "startContent" and "endContent".
struct TraceReader : nlohmann::json_sax<nlohmann::json> {
  std::vector<Edit> edits;
  std::string start, end;
  std::string last_key;
  int depth = 0;
  int patches_depth = -1;  // depth of the "patches" array while inside it
  bool in_patch = false;
  Edit cur;
  int field = 0;
  bool failed = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return number(static_cast<std::uint64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t v, const string_t&) override { return number(static_cast<std::uint64_t>(v)); }
  bool number(std::uint64_t v) {
    if (in_patch) {
      if (field == 0) cur.pos = v;
      else if (field == 1) cur.del = v;
      ++field;
    }
    return true;
  }
  bool string(string_t& v) override {
    if (in_patch) {
      cur.ins = v;
      ++field;
    } else if (depth == 1 && last_key == "startContent") {
      start = v;
    } else if (depth == 1 && last_key == "endContent") {
      end = v;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    last_key = k;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    if (patches_depth < 0 && last_key == "patches") {
      patches_depth = depth;
    } else if (patches_depth >= 0 && depth == patches_depth + 1) {
      in_patch = true;
      cur = Edit{};
      field = 0;
    }
    return true;
  }
  bool end_array() override {
    if (in_patch && depth == patches_depth + 1) {
      in_patch = false;
      if (field != 3) failed = true;
      edits.push_back(std::move(cur));
    } else if (depth == patches_depth) {
      patches_depth = -1;
      last_key.clear();
    }
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  std::string trace, out;
  std::uint32_t client = 1;
  int repeat = 1;  // --repeat N: replay N times into fresh documents, report the fastest
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--trace") trace = argv[i + 1];
    else if (a == "--client-id") client = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (a == "--out") out = argv[i + 1];
    else if (a == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
  }
  if (trace.empty()) {
    std::cerr << "usage: " << argv[0] << " --trace FILE --client-id N --out FILE\n";
    return 2;
  }
  std::string raw;
  if (!read_gz(trace, raw)) {
    std::cerr << "cannot read " << trace << "\n";
    return 1;
  }
  // Read with a SAX handler: a DOM of the whole trace would leave the heap fragmented and
  // slow down the allocations of the replay that follows.
  TraceReader tr;
  if (!nlohmann::json::sax_parse(raw, &tr) || tr.failed) {
    std::cerr << "trace is not a JSON editing trace\n";
    return 1;
  }
  raw.clear();
  raw.shrink_to_fit();
  std::vector<Edit>& edits = tr.edits;
  std::string& start = tr.start;
  std::string& expected = tr.end;
  {
    vorn::bench::CodePointText mirror(start);
    for (std::size_t i = 0; i < edits.size(); ++i) {
      auto at = mirror.apply(edits[i].pos, edits[i].del, edits[i].ins);
      if (!at) {
        std::cerr << "edit " << i << " lies past the end of the text\n";
        return 1;
      }
      edits[i].pos = at->offset;
      edits[i].del = at->length;
    }
  }

  auto replay = [&](vorn::ycrdt::Doc& doc) -> bool {
    auto text = doc.get_text("content");
    if (!start.empty() && !text.insert(0, start)) return false;
    for (const auto& e : edits) {
      if (e.del > 0 && !e.ins.empty()) {
        bool ok = true;
        doc.transact([&] { ok = text.remove(e.pos, e.del).ok() && text.insert(e.pos, e.ins).ok(); });
        if (!ok) return false;
      } else if (e.del > 0) {
        if (!text.remove(e.pos, e.del)) return false;
      } else if (!e.ins.empty()) {
        if (!text.insert(e.pos, e.ins)) return false;
      }
    }
    return true;
  };
  double apply_ms = 1e300, apply_cpu = 1e300;
  for (int r = 1; r < repeat; ++r) {
    vorn::ycrdt::Doc scratch(client);
    double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    if (!replay(scratch)) {
      std::cerr << "edit failed\n";
      return 1;
    }
    apply_ms = std::min(apply_ms, ms_since(t0));
    apply_cpu = std::min(apply_cpu, cpu_ms() - c0);
    apply_cpu = std::min(apply_cpu, cpu_ms() - c0);
  }
  vorn::ycrdt::Doc doc(client);
  auto text = doc.get_text("content");
  double c0 = cpu_ms();
  auto t0 = std::chrono::steady_clock::now();
  if (!replay(doc)) {
    std::cerr << "edit failed\n";
    return 1;
  }
  apply_ms = std::min(apply_ms, ms_since(t0));
  apply_cpu = std::min(apply_cpu, cpu_ms() - c0);

  c0 = cpu_ms();
  t0 = std::chrono::steady_clock::now();
  auto state = doc.encode_state_as_update();
  double encode_ms = ms_since(t0);
  double encode_cpu = cpu_ms() - c0;

  c0 = cpu_ms();
  t0 = std::chrono::steady_clock::now();
  vorn::ycrdt::Doc loaded(client + 1);
  auto st = loaded.apply_update(*state);
  double decode_ms = ms_since(t0);
  double decode_cpu = cpu_ms() - c0;

  bool text_ok = text.to_string() == expected;
  bool loaded_ok = st.ok() && loaded.get_text("content").to_string() == expected;
  std::printf("edits: %zu\n", edits.size());
  // wall-clock milliseconds, and in brackets the CPU time of this thread (what a busy machine
  // does not inflate as much)
  std::printf("apply_ms: %.2f (cpu %.2f)\n", apply_ms, apply_cpu);
  std::printf("encode_ms: %.2f (cpu %.2f)\n", encode_ms, encode_cpu);
  std::printf("decode_ms: %.2f (cpu %.2f)\n", decode_ms, decode_cpu);
  std::printf("encoded_bytes: %zu\n", state->size());
  std::printf("text_matches_end_content: %s\n", text_ok ? "yes" : "no");
  std::printf("decoded_text_matches: %s\n", loaded_ok ? "yes" : "no");
  if (!out.empty()) {
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(state->data()), static_cast<std::streamsize>(state->size()));
  }
  return text_ok && loaded_ok ? 0 : 1;
}
