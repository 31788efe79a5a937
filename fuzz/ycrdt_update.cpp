// libFuzzer target: arbitrary bytes as a version-1 update, through every entry point that
// reads updates. Malformed input must give an error, never a crash or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ycrdt/ycrdt.hpp"

using vorn::ycrdt::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes input(data, data + size);
  (void)vorn::ycrdt::validate_update(input);
  (void)vorn::ycrdt::encode_state_vector_from_update(input);
  (void)vorn::ycrdt::decode_state_vector(input);

  // A document with some history of its own, so that the update meets existing items.
  vorn::ycrdt::Doc doc(1);
  (void)doc.get_text("content").insert(0, "seed text \xF0\x9F\x98\x80");
  (void)doc.get_text("content").remove(2, 3);
  (void)doc.get_map("board").set("k", "v");
  Bytes own = *doc.encode_state_as_update();
  if (doc.apply_update(input).ok()) {
    // Whatever the document accepted, its state loads again, into another client and into
    // its own, also after a local edit.
    // A client whose own clocks the state takes past 2^52 refuses it by design (those clocks
    // are kept for its local edits), so such clients are passed over; the state names only
    // as many clients as it has sections, so a client that takes it is soon found.
    auto state = doc.encode_state_as_update();
    if (!state.ok()) __builtin_trap();
    for (std::uint32_t other = 2;; ++other) {
      vorn::ycrdt::Doc again(other);
      auto loaded = again.apply_update(*state);
      if (loaded.ok()) break;
      if (loaded.error().find("kept for local edits") == std::string::npos || other > state->size()) __builtin_trap();
    }
    (void)doc.get_text("content").insert(0, "x");
    auto after = doc.encode_state_as_update();
    vorn::ycrdt::Doc self(1);
    if (!after.ok() || !self.apply_update(*after).ok()) __builtin_trap();
    (void)doc.encode_state_as_update(doc.encode_state_vector());
    (void)doc.get_map("board").entries();
  }
  (void)doc.encode_state_as_update(input);  // the bytes as a state vector
  (void)vorn::ycrdt::merge_updates({input, own});
  (void)vorn::ycrdt::diff_update(input, Bytes{1, 1, 3});
  return 0;
}
