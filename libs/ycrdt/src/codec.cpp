// Version-1 wire codec: lib0 primitives, "any" values, contents, structs, delete sets and
// state vectors, written exactly as Yjs writes them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

// ---------------------------------------------------------------- primitives
void Writer::varint(double num) {
  // The sign comes from signbit, not from num < 0, so negative zero keeps its sign bit and
  // Reader::varint gives back -0.0.
  bool negative = std::signbit(num);
  double mag = std::fabs(num);
  auto n = static_cast<std::uint64_t>(mag);
  // The first byte holds 0x80 for "more follows", 0x40 for the sign and six bits of magnitude;
  // later bytes hold seven bits each. For -100 the low six bits are 0x24, so the bytes are 0xe4
  // and then 0x01, which read back as 36 + (1 << 6) = 100.
  u8(static_cast<std::uint8_t>((n > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (n & 0x3f)));
  n >>= 6;
  while (n > 0) {
    u8(static_cast<std::uint8_t>((n > 0x7f ? 0x80 : 0) | (n & 0x7f)));
    n >>= 7;
  }
}

// The fixed-width writers shift the value out from the top byte down, so the output is big-endian
// whatever the byte order of the host.
void Writer::f32be(float f) {
  auto v = std::bit_cast<std::uint32_t>(f);
  for (int i = 3; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (i * 8)));
}
void Writer::f64be(double d) {
  auto v = std::bit_cast<std::uint64_t>(d);
  for (int i = 7; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (i * 8)));
}
void Writer::i64be(std::int64_t s) {
  auto v = static_cast<std::uint64_t>(s);
  for (int i = 7; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (i * 8)));
}

// Mirror of Writer::varint. The result is a double because an integer type would lose the sign of
// negative zero.
double Reader::varint() {
  std::uint8_t r = u8();
  std::uint64_t num = r & 0x3f;
  int shift = 6;
  bool negative = (r & 0x40) != 0;
  if (r & 0x80) {
    while (true) {
      r = u8();
      num |= static_cast<std::uint64_t>(r & 0x7f) << shift;
      if (r < 0x80) break;
      shift += 7;
      // The last shift allowed is 48, so at most seven bytes follow the first one and num never
      // needs more than 6 + 49 = 55 bits. The kMaxSafe check below then narrows the range.
      if (shift > 48) throw DecodeError{"integer out of range"};
    }
  }
  if (num > kMaxSafe) throw DecodeError{"integer out of range"};
  double d = static_cast<double>(num);
  return negative ? -d : d;
}

// Text is checked here, once, because utf16_len and utf16_to_byte step by lead byte and rely on
// whole, well-formed sequences. Binary data goes through varbytes directly and skips this check.
std::string Reader::varstring() {
  std::string s = varbytes();
  if (!valid_utf8(s)) throw DecodeError{"string is not valid UTF-8"};
  return s;
}

float Reader::f32be() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
  return std::bit_cast<float>(v);
}
double Reader::f64be() {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
  return std::bit_cast<double>(v);
}
std::int64_t Reader::i64be() {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
  return static_cast<std::int64_t>(v);
}

// ---------------------------------------------------------------- UTF-8
namespace {
// The top bit of every byte in a word. A word that has none of them set is eight ASCII characters,
// and since the mask is the same for every byte, host byte order does not matter.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p`, read as one word.
std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t w;
  // memcpy allows any alignment of `p`. The caller must have made sure that eight bytes are left.
  std::memcpy(&w, p, sizeof w);
  return w;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      // Runs of ASCII are passed over a word at a time.
      while (e - p >= 8 && (word_at(p) & kHighBits) == 0) p += 8;
      continue;
    }
    // n is the number of continuation bytes that must follow, and cp starts with the payload bits
    // of the lead byte.
    int n;
    unsigned cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
      if (cp < 2) return false;  // overlong
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs n + 1 bytes including the lead, so a string that ends in the middle of a
    // character is refused before p[i] is read.
    if (e - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Three-byte forms must not encode what fits in two bytes, nor a surrogate: ED A0 80 gives cp
    // = 0xd800 and is refused.
    if (n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
    // Four-byte forms must lie above the three-byte range and end at the last Unicode code point.
    if (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    p += n + 1;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  for (; e - p >= 8; p += 8)
    if ((word_at(p) & kHighBits) != 0) return false;
  for (; p < e; ++p)
    if (*p >= 0x80) return false;
  return true;
}

// Counts UTF-16 code units without decoding, so `s` must be valid UTF-8. "a😀" is five bytes: one
// unit for the "a" and two for the four-byte lead give 3, while the continuation bytes add
// nothing.
std::uint64_t utf16_len(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  std::uint64_t n = 0;
  while (p < e) {
    if (e - p >= 8 && (word_at(p) & kHighBits) == 0) {  // eight ASCII bytes: eight units
      n += 8;
      p += 8;
      continue;
    }
    const unsigned char c = *p++;
    if ((c & 0xc0) != 0x80) ++n;  // one unit per lead byte
    if ((c & 0xf8) == 0xf0) ++n;  // four-byte sequences are surrogate pairs
  }
  return n;
}

// Turns an offset in UTF-16 units into a byte index. In "a😀b", offset 3 gives byte 5. Offset 2
// falls between the two halves of the pair: the result is then byte 1, the start of the emoji, and
// `mid_pair` is set so that the caller can handle the split. Offsets past the end give s.size().
std::size_t utf16_to_byte(std::string_view s, std::uint64_t u16, bool* mid_pair) {
  if (mid_pair) *mid_pair = false;
  std::size_t i = 0;
  std::uint64_t u = 0;
  while (i < s.size() && u < u16) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i += 1;
      u += 1;
    } else if ((c & 0xe0) == 0xc0) {
      i += 2;
      u += 1;
    } else if ((c & 0xf0) == 0xe0) {
      i += 3;
      u += 1;
    } else {
      if (u + 1 == u16) {
        if (mid_pair) *mid_pair = true;
        return i;
      }
      i += 4;
      u += 2;
    }
  }
  return std::min(i, s.size());
}

// The reverse of utf16_to_byte, but strict: an offset past the end or on a continuation byte
// returns false and leaves `out` untouched. The end itself is a valid offset. For "😀", byte 4
// gives 2 and byte 2 is refused.
bool byte_to_utf16(std::string_view s, std::size_t b, std::uint64_t* out) {
  if (b > s.size()) return false;
  if (b < s.size() && (static_cast<unsigned char>(s[b]) & 0xc0) == 0x80) return false;
  *out = utf16_len(s.substr(0, b));
  return true;
}

// ---------------------------------------------------------------- any
namespace {
// Accepts only the canonical decimal form of a JavaScript array index: "0" and "10" pass, "01"
// does not. The limit of ten digits keeps n far from overflowing.
bool is_array_index(const std::string& k, std::uint64_t* v) {
  if (k.empty() || k.size() > 10) return false;
  if (k.size() > 1 && k[0] == '0') return false;
  std::uint64_t n = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The largest array index is 2^32 - 2, so 4294967295 counts as an ordinary key.
  if (n >= 4294967295ull) return false;
  *v = n;
  return true;
}
}  // namespace

// Reads one tagged value, calling itself for objects and arrays. The depth limit bounds the
// recursion, so nested input cannot exhaust the stack. The three number tags all end up as
// Tag::Number and the form used on the wire is not kept; write_any chooses one again from the
// value.
Any read_any(Reader& r, int depth) {
  if (depth > kMaxAnyDepth) throw DecodeError{"value nested too deeply"};
  Any a;
  std::uint8_t tag = r.u8();
  switch (tag) {
    case 127: a.tag = Any::Tag::Undefined; break;
    case 126: a.tag = Any::Tag::Null; break;
    case 125:
      a.tag = Any::Tag::Number;
      a.num = r.varint();
      break;
    case 124:
      a.tag = Any::Tag::Number;
      a.num = static_cast<double>(r.f32be());
      break;
    case 123:
      a.tag = Any::Tag::Number;
      a.num = r.f64be();
      break;
    case 122:
      a.tag = Any::Tag::BigInt;
      a.big = r.i64be();
      break;
    case 121: a.tag = Any::Tag::False; break;
    case 120: a.tag = Any::Tag::True; break;
    case 119:
      a.tag = Any::Tag::String;
      a.str = r.varstring();
      break;
    case 118: {
      a.tag = Any::Tag::Object;
      std::uint64_t n = r.varuint();
      // Every field takes at least one byte, so a count above the bytes left cannot be honest and
      // is refused before the loop starts.
      if (n > r.remaining()) throw DecodeError{"length exceeds the update"};
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string key = r.varstring();
        Any v = read_any(r, depth + 1);
        // A repeated key takes the later value but keeps the place of the first one, as assigning
        // to a JavaScript object does.
        auto it = std::find_if(a.obj.begin(), a.obj.end(), [&](auto& kv) { return kv.first == key; });
        if (it != a.obj.end()) {
          it->second = std::move(v);
        } else {
          a.obj.push_back(AnyField{std::move(key), std::move(v)});
        }
      }
      // JavaScript objects list array-index keys first, in ascending order.
      std::stable_sort(a.obj.begin(), a.obj.end(), [](const auto& x, const auto& y) {
        // Keys "b", "10", "2" become "2", "10", "b": indexes compare as numbers, and the stable
        // sort leaves the other keys in the order they were read.
        std::uint64_t vx = 0, vy = 0;
        bool ix = is_array_index(x.first, &vx), iy = is_array_index(y.first, &vy);
        if (ix && iy) return vx < vy;
        return ix && !iy;
      });
      break;
    }
    case 117: {
      a.tag = Any::Tag::Array;
      std::uint64_t n = r.varuint();
      if (n > r.remaining()) throw DecodeError{"length exceeds the update"};
      // The count is bounded only by the input size, and an element in memory is larger than its
      // byte on the wire, so at most 1024 are reserved up front. Longer arrays grow as elements
      // are really read.
      a.arr.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024)));
      for (std::uint64_t i = 0; i < n; ++i) a.arr.push_back(read_any(r, depth + 1));
      break;
    }
    case 116:
      a.tag = Any::Tag::Bytes;
      a.str = r.varbytes();
      break;
    default: throw DecodeError{"unknown value type in update"};
  }
  return a;
}

void write_any(Writer& w, const Any& a) {
  switch (a.tag) {
    case Any::Tag::Undefined: w.u8(127); break;
    case Any::Tag::Null: w.u8(126); break;
    case Any::Tag::Number: {
      double d = a.num;
      // Picks the smallest form that is exact, in a fixed order: whole numbers up to 2^31 - 1 as
      // varint (5, and also -0.0), then values a float holds exactly (0.5, 2147483648, infinity),
      // then double (0.1, NaN). The order decides the bytes, so changing it breaks byte equality
      // with Yjs.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 2147483647.0) {
        w.u8(125);
        w.varint(d);
      } else if (!std::isnan(d) && (std::isinf(d) || std::fabs(d) <= 3.4028234663852886e38) &&
                 static_cast<double>(static_cast<float>(d)) == d) {
        w.u8(124);
        w.f32be(static_cast<float>(d));
      } else {
        w.u8(123);
        w.f64be(d);
      }
      break;
    }
    case Any::Tag::BigInt:
      w.u8(122);
      w.i64be(a.big);
      break;
    case Any::Tag::False: w.u8(121); break;
    case Any::Tag::True: w.u8(120); break;
    case Any::Tag::String:
      w.u8(119);
      w.varstring(a.str);
      break;
    case Any::Tag::Object:
      w.u8(118);
      w.varuint(a.obj.size());
      for (const auto& [k, v] : a.obj) {
        w.varstring(k);
        write_any(w, v);
      }
      break;
    case Any::Tag::Array:
      w.u8(117);
      w.varuint(a.arr.size());
      for (const auto& v : a.arr) write_any(w, v);
      break;
    case Any::Tag::Bytes:
      w.u8(116);
      // Byte arrays share the length-prefixed layout of strings, so varstring writes them too;
      // read_any takes them back with varbytes, without the UTF-8 check.
      w.varstring(a.str);
      break;
  }
}

namespace {
// JavaScript truthiness. A missing value counts as false; objects, arrays and byte arrays count as
// true even when empty.
bool truthy(const Any* a) {
  if (!a) return false;
  switch (a->tag) {
    case Any::Tag::Undefined:
    case Any::Tag::Null:
    case Any::Tag::False: return false;
    case Any::Tag::Number: return a->num != 0 && !std::isnan(a->num);
    case Any::Tag::BigInt: return a->big != 0;
    case Any::Tag::String: return !a->str.empty();
    default: return true;
  }
}
// Returns null when `o` is not an object or lacks the key. The pointer leads into `o` and is valid
// only while `o` is unchanged.
const Any* obj_get(const Any& o, std::string_view k) {
  if (o.tag != Any::Tag::Object) return nullptr;
  for (const auto& [key, v] : o.obj)
    if (key == k) return &v;
  return nullptr;
}

// Yjs rebuilds a sub-document's options from the document it creates: only gc:false,
// autoLoad:true and a non-null meta survive, in that order.
Any normalise_doc_opts(const Any& in) {
  Any out;
  out.tag = Any::Tag::Object;
  const Any* gc = obj_get(in, "gc");
  // Only a missing or undefined gc means the default, which is on. An explicit null is falsy and
  // turns it off. So {gc: true, autoLoad: 1, x: 5} comes out as {autoLoad: true}.
  bool gc_on = (gc == nullptr || gc->tag == Any::Tag::Undefined) ? true : truthy(gc);
  if (!gc_on) {
    Any f;
    f.tag = Any::Tag::False;
    out.obj.push_back(AnyField{"gc", std::move(f)});
  }
  if (truthy(obj_get(in, "autoLoad"))) {
    Any t;
    t.tag = Any::Tag::True;
    out.obj.push_back(AnyField{"autoLoad", std::move(t)});
  }
  const Any* meta = obj_get(in, "meta");
  if (meta && meta->tag != Any::Tag::Undefined && meta->tag != Any::Tag::Null)
    out.obj.push_back(AnyField{"meta", *meta});
  return out;
}
}  // namespace

// ---------------------------------------------------------------- content
Content make_deleted(std::uint64_t len) {
  Content c;
  c.kind = CK::Deleted;
  c.len = len;
  return c;
}

Content make_string(std::string s) {
  Content c;
  c.kind = CK::String;
  // The length is taken before the string is moved away. It counts UTF-16 units, not bytes, since
  // it advances clocks.
  c.len = utf16_len(s);
  c.str = std::move(s);
  return c;
}

Content Content::clone() const {
  Content c;
  c.kind = kind;
  c.len = len;
  c.str = str;
  if (x) {
    c.x = std::make_unique<ContentExtra>(*x);
    // The copied extra would still point at the branch of the source, and two contents must not
    // share one branch.
    c.x->branch = nullptr;
  }
  return c;
}

// Cuts the content at `offset`, counted in clock units: this object keeps the first `offset` units
// and the rest is returned. The two lengths always add up to the old one.
Content Content::splice(std::uint64_t offset) {
  Content right;
  right.kind = kind;
  right.len = len - offset;
  switch (kind) {
    case CK::Deleted: break;
    case CK::String: {
      bool mid = false;
      // Byte size and UTF-16 length are equal only for pure ASCII, where the offset is already the
      // byte index and no scan is needed.
      std::size_t b = str.size() == len ? static_cast<std::size_t>(offset) : utf16_to_byte(str, offset, &mid);
      if (mid) {
        // A surrogate pair split in two: both halves become U+FFFD, as Yjs does.
        right.str = "\xEF\xBF\xBD" + str.substr(b + 4);
        // Cut only after the right part has been copied out. For "a😀b" (length 4) at offset 2 the
        // left becomes "a" plus U+FFFD and the right U+FFFD plus "b", two units each, so no clock
        // shifts.
        str.resize(b);
        str += "\xEF\xBF\xBD";
      } else {
        right.str = str.substr(b);
        str.resize(b);
      }
      break;
    }
    case CK::JSON:
      right.extra().json.assign(x->json.begin() + static_cast<std::ptrdiff_t>(offset), x->json.end());
      x->json.resize(static_cast<std::size_t>(offset));
      break;
    case CK::Any:
      right.extra().any.assign(std::make_move_iterator(x->any.begin() + static_cast<std::ptrdiff_t>(offset)),
                               std::make_move_iterator(x->any.end()));
      x->any.resize(static_cast<std::size_t>(offset));
      break;
    // The other kinds have length one and so no inner point to cut at. The throw comes before this
    // object is changed.
    default: throw DecodeError{"content of this kind cannot be split"};
  }
  // Set last, because the string case above compares the byte size with the old length.
  len = offset;
  return right;
}

// Appends `right`, which must be of the same kind; this is not checked here. A surrogate pair that
// splice cut apart is not restored: its two U+FFFD stay.
void Content::merge(Content&& right) {
  switch (kind) {
    case CK::Deleted: break;
    case CK::String: str += right.str; break;
    case CK::JSON:
      for (auto& j : right.x->json) extra().json.push_back(std::move(j));
      break;
    case CK::Any:
      for (auto& a : right.x->any) extra().any.push_back(std::move(a));
      break;
    default: break;
  }
  len += right.len;
}

// Writes the content from unit `offset` on without changing it, giving the bytes that splice
// followed by a write of the right part would give. Kinds of length one ignore the offset.
void Content::write(Writer& w, std::uint64_t offset) const {
  switch (kind) {
    case CK::Deleted: w.varuint(len - offset); break;
    case CK::JSON:
      w.varuint(len - offset);
      for (std::size_t i = static_cast<std::size_t>(offset); i < x->json.size(); ++i) w.varstring(x->json[i]);
      break;
    case CK::Binary: w.varstring(str); break;
    case CK::String:
      if (offset == 0) {
        w.varstring(str);
      } else {
        bool mid = false;
        std::size_t b = str.size() == len ? static_cast<std::size_t>(offset) : utf16_to_byte(str, offset, &mid);
        // Same replacement as in splice: the second half of a cut pair goes out as U+FFFD, one
        // unit, so the written length still matches the clocks.
        if (mid) {
          std::string s = "\xEF\xBF\xBD" + str.substr(b + 4);
          w.varstring(s);
        } else {
          w.varstring(std::string_view(str).substr(b));
        }
      }
      break;
    case CK::Embed: w.varstring(str); break;
    case CK::Format:
      w.varstring(str);
      w.varstring(x->value);
      break;
    case CK::Type:
      w.varuint(x->type_ref);
      // Only type references 3 and 5 are followed by a name. read_content tests the same two
      // values, and the two must stay in step, or every byte after this one is misread.
      if (x->type_ref == 3 || x->type_ref == 5) w.varstring(x->type_name);
      break;
    case CK::Any:
      w.varuint(len - offset);
      for (std::size_t i = static_cast<std::size_t>(offset); i < x->any.size(); ++i) write_any(w, x->any[i]);
      break;
    case CK::Doc:
      w.varstring(str);
      write_any(w, x->any.at(0));
      break;
  }
}

// Reads the content named by the low five bits of `info`; the upper three are flags that
// read_struct handles. Values 0 and 10 do not get here from read_struct, which takes them as GC
// and Skip. A length of zero is let through and refused there.
Content read_content(Reader& r, std::uint8_t info) {
  Content c;
  switch (info & 0x1f) {
    case 1:
      c.kind = CK::Deleted;
      c.len = r.varuint();
      break;
    case 2: {
      c.kind = CK::JSON;
      std::uint64_t n = r.varuint();
      if (n > r.remaining()) throw DecodeError{"length exceeds the update"};
      auto& j = c.extra().json;
      j.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024)));
      for (std::uint64_t i = 0; i < n; ++i) j.push_back(r.varstring());
      c.len = n;
      break;
    }
    case 3:
      c.kind = CK::Binary;
      c.str = r.varbytes();
      c.len = 1;
      break;
    case 4: c = make_string(r.varstring()); break;
    case 5:
      c.kind = CK::Embed;
      c.str = r.varstring();
      c.len = 1;
      break;
    case 6:
      c.kind = CK::Format;
      c.str = r.varstring();
      c.extra().value = r.varstring();
      c.len = 1;
      break;
    case 7: {
      c.kind = CK::Type;
      std::uint64_t ref = r.varuint();
      // Checked before the cast to one byte, which would otherwise turn 259 into the valid
      // reference 3.
      if (ref > 6) throw DecodeError{"unknown type reference in update"};
      c.extra().type_ref = static_cast<std::uint8_t>(ref);
      if (ref == 3 || ref == 5) c.x->type_name = r.varstring();
      c.len = 1;
      break;
    }
    case 8: {
      c.kind = CK::Any;
      std::uint64_t n = r.varuint();
      if (n > r.remaining()) throw DecodeError{"length exceeds the update"};
      auto& a = c.extra().any;
      a.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024)));
      for (std::uint64_t i = 0; i < n; ++i) a.push_back(read_any(r));
      c.len = n;
      break;
    }
    case 9: {
      c.kind = CK::Doc;
      c.str = r.varstring();
      Any opts = read_any(r);
      // Normalised on reading, so that a later write gives the options as Yjs would write them.
      c.extra().any.push_back(normalise_doc_opts(opts));
      c.len = 1;
      break;
    }
    default: throw DecodeError{"unknown content kind in update"};
  }
  return c;
}

// ---------------------------------------------------------------- structs
void Item::write(Writer& w, std::uint64_t offset) const {
  if (sk == SK::GC) {
    w.u8(0);
    w.varuint(len - offset);
    return;
  }
  if (sk == SK::Skip) {
    w.u8(10);
    w.varuint(len - offset);
    return;
  }
  bool o = offset > 0 || has_origin;
  // When the first `offset` units are left out, the origin becomes the last unit left out. An item
  // with id 7:10 written from offset 3 starts at clock 13 and gets origin 7:12. The right origin
  // stays as it is.
  ID org = offset > 0 ? ID{id.client, id.clock + offset - 1} : origin;
  std::uint8_t info = static_cast<std::uint8_t>((content.ref() & 0x1f) | (o ? 0x80 : 0) |
                                                (has_right_origin ? 0x40 : 0) | (has_sub ? 0x20 : 0));
  w.u8(info);
  if (o) {
    w.varuint(org.client);
    w.varuint(org.clock);
  }
  if (has_right_origin) {
    w.varuint(right_origin.client);
    w.varuint(right_origin.clock);
  }
  // Parent and key go out only when neither origin does, and read_struct reads them under the same
  // condition. The 0x20 bit in `info` is set for any item with a key, even when the key itself is
  // not written.
  if (!o && !has_right_origin) {
    switch (pk) {
      case PK::Branch:
        // A branch without an item is a root type and is named by its string; a nested one is
        // named by the id of the item that holds it.
        if (parent->item == nullptr) {
          w.varuint(1);
          w.varstring(parent->root_name);
        } else {
          w.varuint(0);
          w.varuint(parent->item->id.client);
          w.varuint(parent->item->id.clock);
        }
        break;
      // Structs that were decoded but not integrated have no branch yet, so the parent is written
      // back as it was read. integrate_structs needs this to encode its rest.
      case PK::Root:
        w.varuint(1);
        w.varstring(parent_name);
        break;
      case PK::Id:
        w.varuint(0);
        w.varuint(parent_id.client);
        w.varuint(parent_id.clock);
        break;
      case PK::None: throw DecodeError{"an item without parent cannot be encoded"};
    }
    if (has_sub) w.varstring(parent_sub);
  }
  content.write(w, offset);
}

// Decodes one struct into `it` and moves `clock` past it. Only the first clock of a section is on
// the wire, so each struct gets its id from the lengths of those before it.
void read_struct(Reader& r, std::uint64_t client, std::uint64_t& clock, Item& it) {
  std::uint8_t info = r.u8();
  it.id = ID{client, clock};
  switch (info & 0x1f) {
    case 0:
      it.sk = SK::GC;
      it.len = r.varuint();
      it.deleted = true;
      break;
    case 10:
      it.sk = SK::Skip;
      it.len = r.varuint();
      it.deleted = true;
      break;
    default: {
      it.sk = SK::Item;
      if (info & 0x80) {
        it.has_origin = true;
        it.origin.client = r.varuint();
        it.origin.clock = r.varuint();
      }
      if (info & 0x40) {
        it.has_right_origin = true;
        it.right_origin.client = r.varuint();
        it.right_origin.clock = r.varuint();
      }
      if ((info & 0xc0) == 0) {
        if (r.varuint() == 1) {
          it.pk = PK::Root;
          it.parent_name = r.varstring();
        } else {
          it.pk = PK::Id;
          it.parent_id.client = r.varuint();
          it.parent_id.clock = r.varuint();
        }
        if (info & 0x20) {
          it.has_sub = true;
          it.parent_sub = r.varstring();
        }
      }
      it.content = read_content(r, info);
      it.len = it.content.len;
      it.countable = it.content.countable();
      if (it.content.kind == CK::Deleted) it.deleted = false;  // marked when integrated
      break;
    }
  }
  // Catches empty strings and empty lists as well as explicit zeros. A struct without length would
  // share its clock with the next one.
  if (it.len == 0) throw DecodeError{"struct of length zero in update"};
  // Compared with the room left instead of adding first, so that a huge length cannot wrap around
  // and pass.
  if (it.len > kMaxSafe - clock) throw DecodeError{"clock out of range in update"};
  clock += it.len;
}

// Decodes the whole update before anything is applied. It touches no document and throws
// DecodeError on bad input, which is why DocImpl::apply calls it before it opens the transaction.
DecodedUpdate decode_update(const std::uint8_t* data, std::size_t n) {
  Reader r(data, n);
  DecodedUpdate u;
  std::uint64_t sections = r.varuint();
  if (sections > r.remaining()) throw DecodeError{"length exceeds the update"};
  u.sections.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sections, 1024)));
  for (std::uint64_t s = 0; s < sections; ++s) {
    // The order on the wire is count, client, first clock; integrate_structs writes its rest in
    // the same order.
    std::uint64_t count = r.varuint();
    DecodedSection sec;
    sec.client = r.varuint();
    std::uint64_t clock = r.varuint();
    // every struct takes at least two bytes; memory grows only with structs actually read
    if (count > r.remaining() / 2) throw DecodeError{"length exceeds the update"};
    sec.structs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
    for (std::uint64_t i = 0; i < count; ++i) {
      sec.structs.emplace_back();
      read_struct(r, sec.client, clock, sec.structs.back());
    }
    u.sections.push_back(std::move(sec));
  }
  std::uint64_t clients = r.varuint();
  if (clients > r.remaining()) throw DecodeError{"length exceeds the update"};
  for (std::uint64_t c = 0; c < clients; ++c) {
    std::uint64_t client = r.varuint();
    std::uint64_t count = r.varuint();
    if (count > r.remaining()) throw DecodeError{"length exceeds the update"};
    std::vector<DeleteRange> ranges;
    ranges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t clock = r.varuint();
      std::uint64_t len = r.varuint();
      if (len > kMaxSafe - clock) throw DecodeError{"clock out of range in update"};
      ranges.push_back({clock, len});
    }
    // `ds` joins the ranges of a client that appears more than once, while `ds_raw` keeps each
    // entry as read, in wire order and even when empty. The copy must come first, as the ranges
    // are moved into `ds_raw` below.
    if (!ranges.empty()) {
      auto& dst = u.ds[client];
      dst.insert(dst.end(), ranges.begin(), ranges.end());
    }
    u.ds_raw.emplace_back(client, std::move(ranges));
  }
  return u;
}

// ---------------------------------------------------------------- delete sets
void sort_and_merge(DeleteSet& ds) {
  for (auto& [client, dels] : ds) {
    std::sort(dels.begin(), dels.end(), [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
    // j counts the ranges kept so far, and dels[j - 1] is the last of them. Sorted ranges {0,3},
    // {3,1}, {5,2} become {0,4}, {5,2}: ranges that touch are joined, a gap starts a new one.
    std::size_t j = 1;
    for (std::size_t i = 1; i < dels.size(); ++i) {
      DeleteRange& left = dels[j - 1];
      const DeleteRange& right = dels[i];
      if (left.clock + left.len >= right.clock) {
        // The maximum matters when the right range lies inside the left: {0,10} and {2,3} must
        // stay {0,10}, not shrink to length 5.
        left.len = std::max(left.len, right.clock + right.len - left.clock);
      } else {
        if (j < i) dels[j] = right;
        ++j;
      }
    }
    // j starts at 1, so without this test an empty list would gain a made-up range.
    if (!dels.empty()) dels.resize(j);
  }
}

void write_delete_set(Writer& w, const DeleteSet& ds) {
  w.varuint(ds.size());
  // Walked backwards so that higher client ids are written first, the order Yjs uses.
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    w.varuint(it->first);
    w.varuint(it->second.size());
    for (const auto& d : it->second) {
      w.varuint(d.clock);
      w.varuint(d.len);
    }
  }
}

DeleteSet read_delete_set(Reader& r) {
  DeleteSet ds;
  std::uint64_t clients = r.varuint();
  for (std::uint64_t c = 0; c < clients; ++c) {
    std::uint64_t client = r.varuint();
    std::uint64_t count = r.varuint();
    if (count > r.remaining()) throw DecodeError{"length exceeds the update"};
    // Skipped before ds[client] would create an entry, so a client without ranges does not appear
    // when the set is written again.
    if (count == 0) continue;
    auto& dels = ds[client];
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t clock = r.varuint();
      std::uint64_t len = r.varuint();
      if (len > kMaxSafe - clock) throw DecodeError{"clock out of range in update"};
      dels.push_back({clock, len});
    }
  }
  return ds;
}

// ---------------------------------------------------------------- state vectors
StateVector read_state_vector(Reader& r) {
  // The map sorts the clients and lets the last entry win when a client is repeated; copying it in
  // reverse gives the descending order that StateVector promises.
  std::map<std::uint64_t, std::uint64_t> m;
  std::uint64_t n = r.varuint();
  if (n > r.remaining()) throw DecodeError{"length exceeds the state vector"};
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t client = r.varuint();
    std::uint64_t clock = r.varuint();
    m[client] = clock;
  }
  StateVector sv(m.rbegin(), m.rend());
  return sv;
}

void write_state_vector(Writer& w, const StateVector& sv) {
  w.varuint(sv.size());
  // Written in the order given, so the caller must pass the vector already sorted by descending
  // client id.
  for (const auto& [client, clock] : sv) {
    w.varuint(client);
    w.varuint(clock);
  }
}

// A client that is not listed has clock 0, meaning that nothing of it is known yet.
std::uint64_t sv_get(const StateVector& sv, std::uint64_t client) {
  for (const auto& [c, k] : sv)
    if (c == client) return k;
  return 0;
}

}  // namespace vorn::ycrdt::detail
