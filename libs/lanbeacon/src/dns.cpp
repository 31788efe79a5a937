/*
 * Converts DNS messages between wire bytes and structs, and names between text and label lists.
 * Decoding runs through one Reader, whose position moves over header, questions and three record
 * sections, and the first malformed entry rejects the whole message. Encoding appends to one byte
 * vector in the same order and writes every name in full, without pointers. Both directions share
 * the label and length limits, because names are built through Name::from_labels. Failures come
 * back as false or an empty optional, with a reason in the error string.
 */
#include "lanbeacon/dns.hpp"

#include <cstdio>
#include <utility>

namespace vorn::lanbeacon::dns {

namespace {

// The public functions take an optional error pointer, so a null one simply drops the text.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Folds A to Z only and ignores the locale, so bytes above 127 in a UTF-8 label compare exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool labels_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Each label costs one length byte plus its text, and the closing zero byte is the initial 1. For
// foo.local this gives 1 + 4 + 6 = 11.
std::size_t wire_length_of(const std::vector<std::string>& labels) {
  std::size_t n = 1;
  for (const auto& l : labels) n += l.size() + 1;
  return n;
}

// An empty label must be refused because its length byte would be 0, which ends a name on the
// wire. An empty list passes: that is the root.
bool check_labels(const std::vector<std::string>& labels, std::string* error) {
  for (const auto& l : labels) {
    if (l.empty()) {
      set_error(error, "empty label");
      return false;
    }
    if (l.size() > kMaxLabel) {
      set_error(error, "label longer than 63 bytes");
      return false;
    }
  }
  if (wire_length_of(labels) > kMaxName) {
    set_error(error, "name longer than 255 bytes");
    return false;
  }
  return true;
}

// --- reading

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::size_t pos() const { return pos_; }
  // Relies on pos_ never exceeding the size, which every reading method keeps. Comparing against
  // the remainder avoids a pos_ + n that could overflow.
  bool has(std::size_t n) const { return n <= b_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (!has(1)) return false;
    v = b_[pos_++];
    return true;
  }
  // Network byte order, high byte first: 0x14 0xE9 reads as 0x14E9 = 5353. When too few bytes are
  // left, the position stays where it was.
  bool u16(std::uint16_t& v) {
    if (!has(2)) return false;
    v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!has(4)) return false;
    // The casts matter: a plain uint8_t is promoted to signed int, and shifting a high byte by 24
    // would reach the sign bit.
    v = static_cast<std::uint32_t>(b_[pos_]) << 24 | static_cast<std::uint32_t>(b_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // Hands out a pointer into the input instead of a copy, so it is valid only while the datagram's
  // buffer lives. The callers copy from it at once.
  bool bytes(std::size_t n, const std::uint8_t*& p) {
    if (!has(n)) return false;
    p = b_.data() + pos_;
    pos_ += n;
    return true;
  }

  // A name at the current position; pointers may only lead to offsets before the label that
  // holds them, so every jump goes backwards and the walk ends.
  bool name(Name& out, std::string& error) {
    std::vector<std::string> labels;
    std::size_t at = pos_;
    std::size_t wire = 1;
    bool jumped = false;
    for (;;) {
      if (at >= b_.size()) {
        error = "name runs past the end";
        return false;
      }
      const std::uint8_t len = b_[at];
      const std::uint8_t kind = len & 0xC0;
      if (kind == 0xC0) {
        if (at + 1 >= b_.size()) {
          error = "name pointer runs past the end";
          return false;
        }
        // The low 6 bits of the first byte and the whole second byte form an offset from the start
        // of the message: 0xC0 0x0C gives 0 << 8 | 12 = 12, the first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | b_[at + 1];
        if (target >= at) {
          error = "name pointer does not point backwards";
          return false;
        }
        // In the stream the name ends right after its first pointer, so only that one sets pos_.
        // Later jumps just collect labels elsewhere, and reading resumes behind the first pointer.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (kind != 0) {
        error = "reserved label type";
        return false;
      }
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        break;
      }
      // The loop has checked at < size, so the subtraction cannot wrap. A label that ends exactly
      // at the end passes here and fails in the next round, where the terminator is absent.
      if (len > b_.size() - at - 1) {
        error = "label runs past the end";
        return false;
      }
      // This limit also ends a walk that repeats: with a one-byte label at 12 and a pointer at 14
      // back to 12, each jump goes backwards, yet the label leads into the same pointer again.
      // Every such round adds at least 2 to wire, so it stops past 255.
      wire += len + 1u;
      if (wire > kMaxName) {
        error = "name longer than 255 bytes";
        return false;
      }
      labels.emplace_back(reinterpret_cast<const char*>(b_.data() + at + 1), len);
      at += 1u + len;
    }
    // Names from the wire are always marked fully qualified. This matters for comparison, since
    // operator== also compares that flag.
    auto made = Name::from_labels(std::move(labels), true, &error);
    if (!made) return false;
    out = std::move(*made);
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Precondition: the caller has checked that rdlength bytes are left, which is why the results of
// bytes() and u8() for data inside that range are not tested. On success the reader stands exactly
// at end.
bool read_rdata(Reader& r, std::span<const std::uint8_t> all, std::uint16_t type, std::uint16_t rdlength, RData& out,
                std::string& error) {
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  auto past = [&] { return r.pos() > end; };
  switch (type) {
    case kTypeA: {
      if (rdlength != 4) {
        error = "A record data is not 4 bytes";
        return false;
      }
      A a;
      const std::uint8_t* p = nullptr;
      r.bytes(4, p);
      for (int i = 0; i < 4; ++i) a.octets[i] = p[i];
      out = a;
      return true;
    }
    case kTypeAaaa: {
      if (rdlength != 16) {
        error = "AAAA record data is not 16 bytes";
        return false;
      }
      Aaaa a;
      const std::uint8_t* p = nullptr;
      r.bytes(16, p);
      for (int i = 0; i < 16; ++i) a.octets[i] = p[i];
      out = a;
      return true;
    }
    case kTypePtr: {
      Ptr ptr;
      if (!r.name(ptr.target, error)) return false;
      // The name reader knows only the datagram's bounds, not the record's, so the position is
      // compared afterwards. A target that is just a pointer takes 2 bytes here, however long the
      // expanded name is.
      if (r.pos() != end) {
        error = "PTR record data length does not match";
        return false;
      }
      out = std::move(ptr);
      return true;
    }
    case kTypeSrv: {
      Srv srv;
      // The smallest valid data is 7 bytes: three 16-bit fields and the single zero byte of a root
      // target.
      if (rdlength < 7 || !r.u16(srv.priority) || !r.u16(srv.weight) || !r.u16(srv.port)) {
        error = "SRV record data too short";
        return false;
      }
      if (!r.name(srv.target, error)) return false;
      if (r.pos() != end) {
        error = "SRV record data length does not match";
        return false;
      }
      out = std::move(srv);
      return true;
    }
    case kTypeTxt: {
      Txt txt;
      // Empty record data yields no strings, while a zero length byte yields one empty string.
      while (r.pos() < end) {
        std::uint8_t len = 0;
        r.u8(len);
        const std::uint8_t* p = nullptr;
        // bytes() stops only at the end of the datagram, so past() catches a string that would run
        // on into the next record. With rdlength 3 and a length byte of 5, the reader ends 3 bytes
        // beyond end.
        if (!r.bytes(len, p) || past()) {
          error = "TXT string runs past the record data";
          return false;
        }
        txt.strings.emplace_back(reinterpret_cast<const char*>(p), len);
      }
      out = std::move(txt);
      return true;
    }
    default: {
      // Types without a case of their own keep their raw bytes, so an unfamiliar record does not
      // make the whole message fail.
      Unknown u;
      const std::uint8_t* p = nullptr;
      r.bytes(rdlength, p);
      u.bytes.assign(p, p + rdlength);
      out = std::move(u);
      (void)all;
      return true;
    }
  }
}

bool read_record(Reader& r, std::span<const std::uint8_t> all, Record& rec, std::string& error) {
  if (!r.name(rec.name, error)) return false;
  std::uint16_t rdlength = 0;
  if (!r.u16(rec.rtype) || !r.u16(rec.rclass) || !r.u32(rec.ttl) || !r.u16(rdlength)) {
    error = "record header runs past the end";
    return false;
  }
  // Establishes what read_rdata relies on, so it has to come before that call.
  if (!r.has(rdlength)) {
    error = "record data runs past the end";
    return false;
  }
  return read_rdata(r, all, rec.rtype, rdlength, rec.data, error);
}

// --- writing

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Labels that passed check_labels are at most 63 bytes long, so the top two bits of the length
// byte stay 0 and no reader takes it for a pointer. The fully qualified flag is not written, so a
// relative name comes back as a qualified one and then compares unequal to the original.
void put_name(std::vector<std::uint8_t>& out, const Name& n) {
  for (const auto& l : n.labels()) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

bool put_rdata(std::vector<std::uint8_t>& out, const RData& data, std::string* error) {
  struct Visitor {
    std::vector<std::uint8_t>& out;
    std::string* error;
    bool operator()(const A& a) const {
      out.insert(out.end(), a.octets.begin(), a.octets.end());
      return true;
    }
    bool operator()(const Aaaa& a) const {
      out.insert(out.end(), a.octets.begin(), a.octets.end());
      return true;
    }
    bool operator()(const Ptr& p) const {
      put_name(out, p.target);
      return true;
    }
    bool operator()(const Srv& s) const {
      put16(out, s.priority);
      put16(out, s.weight);
      put16(out, s.port);
      put_name(out, s.target);
      return true;
    }
    bool operator()(const Txt& t) const {
      for (const auto& s : t.strings) {
        // The length prefix is a single byte, so a longer string would be written with a truncated
        // length and everything after it would be misread.
        if (s.size() > 255) {
          set_error(error, "TXT string longer than 255 bytes");
          return false;
        }
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      return true;
    }
    bool operator()(const Unknown& u) const {
      out.insert(out.end(), u.bytes.begin(), u.bytes.end());
      return true;
    }
  };
  return std::visit(Visitor{out, error}, data);
}

// The type number comes from rec.rtype, but the layout follows the alternative held in rec.data.
// The two must agree, or the bytes will not decode to the same record.
bool put_record(std::vector<std::uint8_t>& out, const Record& rec, std::string* error) {
  put_name(out, rec.name);
  put16(out, rec.rtype);
  put16(out, rec.rclass);
  put32(out, rec.ttl);
  // The data length is known only after the data is written, so two zero bytes hold its place and
  // are patched below. A PTR to a.local takes 2 + 6 + 1 = 9 bytes, so they become 00 09.
  const std::size_t len_at = out.size();
  put16(out, 0);
  if (!put_rdata(out, rec.data, error)) return false;
  const std::size_t len = out.size() - len_at - 2;
  if (len > 0xFFFF) {
    set_error(error, "record data longer than 65535 bytes");
    return false;
  }
  out[len_at] = static_cast<std::uint8_t>(len >> 8);
  out[len_at + 1] = static_cast<std::uint8_t>(len);
  return true;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace

// --- Name

std::optional<Name> Name::parse(std::string_view text, std::string* error) {
  if (text.empty()) {
    set_error(error, "empty name");
    return std::nullopt;
  }
  // The root needs its own case: stripping the final dot would leave an empty text, which the loop
  // turns into one empty label that is then refused.
  if (text == ".") return from_labels({}, true, error);
  bool fqdn = false;
  if (text.back() == '.') {
    fqdn = true;
    text.remove_suffix(1);
  }
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // Every dot separates, as there is no escape syntax. So foo.local. gives foo and local with
    // fqdn set, and a..b gives an empty middle label that from_labels refuses.
    labels.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return from_labels(std::move(labels), fqdn, error);
}

// The gate for label limits: parse, append and the wire reader all build their names here, so the
// encoder can rely on them.
std::optional<Name> Name::from_labels(std::vector<std::string> labels, bool fqdn, std::string* error) {
  if (!check_labels(labels, error)) return std::nullopt;
  Name n;
  n.labels_ = std::move(labels);
  n.fqdn_ = fqdn;
  return n;
}

std::size_t Name::wire_length() const { return wire_length_of(labels_); }

// Keeps the fully qualified flag, and leaves a name without labels as it is.
Name Name::without_first() const {
  Name n = *this;
  if (!n.labels_.empty()) n.labels_.erase(n.labels_.begin());
  return n;
}

// The result takes its qualified flag from other, whose labels now end the name. Two valid names
// can still fail together, because the 255-byte limit applies to the joined length.
std::optional<Name> Name::append(const Name& other, std::string* error) const {
  std::vector<std::string> labels = labels_;
  labels.insert(labels.end(), other.labels_.begin(), other.labels_.end());
  return from_labels(std::move(labels), other.fqdn_, error);
}

std::string Name::to_string() const {
  if (labels_.empty()) return fqdn_ ? "." : "";
  std::string s;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i) s += '.';
    s += labels_[i];
  }
  if (fqdn_) s += '.';
  return s;
}

// Label text is compared without regard to ASCII case, but a.local and a.local. differ because of
// the flag.
bool operator==(const Name& a, const Name& b) {
  if (a.fqdn_ != b.fqdn_ || a.labels_.size() != b.labels_.size()) return false;
  for (std::size_t i = 0; i < a.labels_.size(); ++i) {
    if (!labels_equal(a.labels_[i], b.labels_[i])) return false;
  }
  return true;
}

// --- messages

std::optional<Message> decode(std::span<const std::uint8_t> bytes, std::string* error) {
  Reader r(bytes);
  Message m;
  std::uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(counts[0]) || !r.u16(counts[1]) || !r.u16(counts[2]) ||
      !r.u16(counts[3])) {
    set_error(error, "header shorter than 12 bytes");
    return std::nullopt;
  }
  std::string why;
  // Counts are only promises: every entry is read before it is stored, so a count larger than
  // the datagram fails at the first entry that is not there.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (!r.name(q.name, why) || !r.u16(q.qtype) || !r.u16(q.qclass)) {
      // Only the name reader fills why; if it is still empty, the type or class field was cut off.
      set_error(error, why.empty() ? "question runs past the end" : why);
      return std::nullopt;
    }
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // counts[0] belongs to the questions, hence the offset of 1 from section index to count.
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record rec;
      if (!read_record(r, bytes, rec, why)) {
        set_error(error, why);
        return std::nullopt;
      }
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

// Reuses the caller's vector and clears it first. When this returns false, out may hold part of a
// message and must not be used.
bool encode(const Message& m, std::vector<std::uint8_t>& out, std::string* error) {
  out.clear();
  // The header stores each count in 16 bits, so this has to be checked before the casts below
  // would cut a larger one short.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    set_error(error, "too many entries in a section");
    return false;
  }
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.qtype);
    put16(out, q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (!put_record(out, rec, error)) return false;
    }
  }
  return true;
}

std::string to_string(const RData& data) {
  struct Visitor {
    std::string operator()(const A& a) const {
      char buf[32];
      std::snprintf(buf, sizeof buf, "A %u.%u.%u.%u", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
      return buf;
    }
    std::string operator()(const Aaaa& a) const {
      std::string s = "AAAA ";
      char buf[8];
      for (int i = 0; i < 16; i += 2) {
        // Prints eight groups without leading zeros and without the :: shorthand, so ::1 appears
        // as 0:0:0:0:0:0:0:1. The longest piece, a colon and four digits with the terminator,
        // takes 6 of the 8 bytes.
        std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", a.octets[i] << 8 | a.octets[i + 1]);
        s += buf;
      }
      return s;
    }
    std::string operator()(const Ptr& p) const { return "PTR " + p.target.to_string(); }
    std::string operator()(const Srv& s) const {
      return "SRV " + std::to_string(s.priority) + " " + std::to_string(s.weight) + " " + std::to_string(s.port) + " " +
             s.target.to_string();
    }
    std::string operator()(const Txt& t) const {
      std::string s = "TXT";
      for (const auto& str : t.strings) s += " \"" + str + "\"";
      return s;
    }
    std::string operator()(const Unknown& u) const { return "unknown " + hex_of(u.bytes); }
  };
  return std::visit(Visitor{}, data);
}

}  // namespace vorn::lanbeacon::dns
