/*
 * Turns sync messages into length-prefixed frames and back, and renders them as text for
 * diagnostics. Encoding picks a payload writer by message type, then adds the tag and length, and
 * optionally wraps the result in a trace envelope. Decoding peels envelopes first, limits a cursor
 * to the declared payload and dispatches on the tag. The cursor carries the position and the
 * refusal text, so helpers just return false on failure. Encoder and decoder must agree on field
 * order, because fields carry no names and optional ones are recognised by the bytes left.
 */
#include "sync/wire/protocol_core.hpp"

#include <cstring>

#include "util/hex.hpp"

namespace vorn::sync {

namespace {

// Both tables are indexed by the position of the alternative in the message variant, so the three
// orders must stay in step. Index 2, for example, gives tag 10 and the name SpaceHello. The tag
// values are also repeated as the cases in decode_payload.
constexpr std::array<std::uint8_t, 17> kTags = {5, 6, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26};
constexpr std::array<std::string_view, 17> kNames = {
    "PinChallenge",  "PinResponse",   "SpaceHello",    "SpaceHelloReply",  "FileStateVector", "FileUpdate",
    "FileCreated",   "FileDeleted",   "Delta",         "GuestHello",       "Awareness",       "FileRenamed",
    "FolderRenamed", "FolderDeleted", "FolderCreated", "SyncOpaqueUpdate", "SpaceManifest"};

// Markers that open the optional parts of a SpaceManifest. Each must be exactly four characters,
// since tag4 writes four and the decoder compares four.
constexpr std::string_view kSectionDeletions = "VNDL";
constexpr std::string_view kSectionFileIds = "VNID";
constexpr std::string_view kSectionRenames = "VNRN";

// ----- encoding -------------------------------------------------------------------------------

struct Writer {
  // Collects the output by appending. Nothing is patched afterwards, so a length has to be known
  // before its content is written.
  WireBytes out;

  void u8(std::uint8_t v) { out.push_back(v); }
  // Big-endian, the order be32 expects: 258 becomes 00 00 01 02.
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void boolean(bool v) { out.push_back(v ? 1 : 0); }
  void raw(const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }
  // Lengths carry the low 32 bits; frames keep every message far below that.
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void bytes(const WireBytes& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b.data(), b.size());
  }
  // A hash has a fixed size and gets no length prefix, unlike bytes.
  void hash(const Hash32& h) { raw(h.data(), h.size()); }
  void tag4(std::string_view t) { raw(reinterpret_cast<const std::uint8_t*>(t.data()), 4); }
};

void encode_payload(Writer& w, const SyncMessage::PinChallenge& m) { w.hash(m.pin_hash); }
void encode_payload(Writer& w, const SyncMessage::PinResponse& m) { w.boolean(m.accepted); }
void encode_payload(Writer& w, const SyncMessage::SpaceHello& m) {
  w.string(m.space_id);
  w.string(m.space_name);
  w.u32(m.file_count);
  w.u64(m.total_size);
  // The keys travel as a pair or not at all. A lone key would leave 32 trailing bytes, and the
  // decoder accepts only none or 64.
  if (m.verifying_key && m.space_key) {
    w.hash(*m.verifying_key);
    w.hash(*m.space_key);
  }
}
void encode_payload(Writer& w, const SyncMessage::SpaceHelloReply& m) {
  w.boolean(m.accepted);
  // The key has no flag of its own; the receiver infers it from a payload of at least 33 bytes.
  if (m.verifying_key) w.hash(*m.verifying_key);
}
void encode_payload(Writer& w, const SyncMessage::FileStateVector& m) {
  w.string(m.relative_path);
  w.bytes(m.state_vector);
}
void encode_payload(Writer& w, const SyncMessage::FileUpdate& m) {
  w.string(m.relative_path);
  w.bytes(m.update);
}
void encode_payload(Writer& w, const SyncMessage::FileCreated& m) {
  w.string(m.relative_path);
  w.bytes(m.content);
  // The history follows the id, so a history without an id needs an empty id before it. Otherwise
  // the decoder would read the history as the id. An empty id decodes as no id, so the placeholder
  // leaves no trace.
  if (m.file_id) {
    w.string(*m.file_id);
  } else if (m.history) {
    w.string("");
  }
  if (m.history) w.bytes(*m.history);
}
void encode_payload(Writer& w, const SyncMessage::FileDeleted& m) {
  w.string(m.relative_path);
  // Written with a length, so an empty hash is a zero count and not a missing field.
  w.bytes(m.deleted_content_hash);
}
void encode_payload(Writer& w, const SyncMessage::Delta& m) {
  w.string(m.relative_path);
  w.bytes(m.update);
  // This must stay the last field: the decoder treats remaining bytes as the sign that an id is
  // present.
  if (m.file_id) w.string(*m.file_id);
}
// The payload is empty, so the whole message is its five-byte header: 17, then a zero length.
void encode_payload(Writer&, const SyncMessage::GuestHello&) {}
void encode_payload(Writer& w, const SyncMessage::Awareness& m) {
  w.string(m.relative_path);
  w.bytes(m.update);
}
void encode_payload(Writer& w, const SyncMessage::FileRenamed& m) {
  w.string(m.old_relative_path);
  w.string(m.new_relative_path);
  if (m.file_id) w.string(*m.file_id);
}
void encode_payload(Writer& w, const SyncMessage::FolderRenamed& m) {
  w.string(m.old_relative_path);
  w.string(m.new_relative_path);
}
void encode_payload(Writer& w, const SyncMessage::FolderDeleted& m) { w.string(m.relative_path); }
void encode_payload(Writer& w, const SyncMessage::FolderCreated& m) { w.string(m.relative_path); }
void encode_payload(Writer& w, const SyncMessage::SyncOpaqueUpdate& m) {
  w.string(m.relative_path);
  w.u32(static_cast<std::uint32_t>(m.manifest.size()));
  for (const auto& h : m.manifest) w.hash(h);
  // Trailing and optional: a receiver that does not know it stops reading before it.
  if (m.lineage) {
    // A lineage that is present but empty still writes its zero count, which keeps it distinct
    // from an absent one after decoding.
    w.u32(static_cast<std::uint32_t>(m.lineage->size()));
    for (const auto& h : *m.lineage) w.hash(h);
  }
}
void encode_payload(Writer& w, const SyncMessage::SpaceManifest& m) {
  w.u32(static_cast<std::uint32_t>(m.file_manifest.size()));
  bool any_id = false;
  for (const auto& e : m.file_manifest) {
    w.string(e.relative_path);
    w.hash(e.content_hash);
    w.hash(e.history_hash);
    w.u64(e.size);
    if (e.file_id) any_id = true;
  }
  // The trailing sections have a fixed order, and a later one requires the earlier ones, even if
  // empty. One rename with no deletions and no ids is sent as a zero deletion count, an empty id
  // for each file, and then the rename section.
  if (!any_id && m.deletions.empty() && m.renames.empty()) return;
  w.tag4(kSectionDeletions);
  w.u32(static_cast<std::uint32_t>(m.deletions.size()));
  for (const auto& d : m.deletions) {
    w.string(d.relative_path);
    // The flag byte tells the receiver whether 32 hash bytes follow, because an entry is not the
    // last thing in the payload and its end cannot signal absence.
    if (d.content_hash) {
      w.u8(1);
      w.hash(*d.content_hash);
    } else {
      w.u8(0);
    }
    w.u64(d.deleted_at);
  }
  if (!any_id && m.renames.empty()) return;
  w.tag4(kSectionFileIds);
  // Ids are matched to files by position and carry no count, so a file without an id writes an
  // empty string to keep the rest aligned.
  for (const auto& e : m.file_manifest) w.string(e.file_id ? std::string_view(*e.file_id) : std::string_view());
  if (m.renames.empty()) return;
  w.tag4(kSectionRenames);
  w.u32(static_cast<std::uint32_t>(m.renames.size()));
  for (const auto& r : m.renames) {
    w.string(r.file_id);
    w.string(r.from);
    w.string(r.to);
    w.u64(r.seq);
  }
}

// ----- decoding -------------------------------------------------------------------------------

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
  // more would not fit when shifted by 24.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

DecodeResult failure(std::string text) {
  DecodeResult r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

// Each decoder reads the payload through the cursor; false: the cursor's error is the refusal.
using Cursor = WireCursor;

// The caller supplies the refusal text so that it names the field that was cut off. On failure
// neither out nor the position changes.
bool read_u64(Cursor& c, std::uint64_t& out, std::string_view error_text) {
  std::uint8_t b[8];
  if (!c.fixed(8, b, error_text)) return false;
  out = be64(b);
  return true;
}

// Returns false so that a decoder can set the error and refuse in one return statement.
bool trailing_data(Cursor& c, std::string_view error_text) {
  c.error = std::string(error_text);
  return false;
}

bool decode_space_hello(Cursor& c, SyncMessage::SpaceHello& m) {
  if (!c.string(m.space_id) || !c.string(m.space_name) || !c.u32(m.file_count)) return false;
  if (!read_u64(c, m.total_size, "SpaceHello truncated before total_size")) return false;
  // A message that ends here is complete and leaves both keys unset.
  if (c.used_up()) return true;
  // Both keys or nothing: any other rest is not a SpaceHello this format writes.
  if (c.remaining() != 64) return trailing_data(c, "Unrecognised trailing data on SpaceHello");
  Hash32 a{}, b{};
  // Exactly 64 bytes remain, so neither read can fail; the results and the empty error texts are
  // of no use here.
  c.fixed(32, a.data(), "");
  c.fixed(32, b.data(), "");
  m.verifying_key = a;
  m.space_key = b;
  return true;
}

// A list count of a received manifest, within what a sender ever puts into one message.
bool capped_count(Cursor& c, std::size_t min_entry_size, std::string_view section, std::size_t cap,
                  std::uint32_t& out) {
  const std::size_t start = c.pos;
  if (!c.entry_count(min_entry_size, section, out)) return false;
  // entry_count has already shown that the bytes could hold this many entries; the cap is a second
  // limit that applies however long the payload is. The position returns to before the count, as
  // it does after other failed cursor reads.
  if (out > cap) {
    c.pos = start;
    c.error = std::string(section) + ": declared " + std::to_string(out) + " entries but at most " +
              std::to_string(cap) + " are accepted";
    return false;
  }
  return true;
}

// Reads the optional trailing id of Delta, FileRenamed and FileCreated: present when bytes remain.
bool optional_id(Cursor& c, std::optional<std::string>& out) {
  // No bytes left means that the sender wrote no id, which is not an error.
  if (c.used_up()) return true;
  std::string id;
  if (!c.string(id)) return false;
  // An empty id is the placeholder from FileCreated encoding, so out stays unset.
  if (!id.empty()) out = std::move(id);
  return true;
}

bool decode_space_manifest(Cursor& c, SyncMessage::SpaceManifest& m) {
  std::uint32_t n = 0;
  // The smallest entry has an empty path: 4 length bytes, two hashes of 32 and an 8-byte size, 76
  // in all. A count of 1000 is refused unless 76000 bytes remain, which also keeps the reservation
  // below in proportion to the input.
  if (!c.entry_count(4 + 32 + 32 + 8, "SpaceManifest", n)) return false;
  m.file_manifest.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    FileManifestEntry e;
    if (!c.string(e.relative_path)) return false;
    if (!c.fixed(32, e.content_hash.data(), "Truncated manifest entry hash")) return false;
    if (!c.fixed(32, e.history_hash.data(), "Truncated manifest entry history hash")) return false;
    if (!read_u64(c, e.size, "Truncated manifest entry size")) return false;
    m.file_manifest.push_back(std::move(e));
  }
  // Compares the marker before consuming it, so a mismatch leaves the position on the unknown
  // bytes. The length test comes first because memcmp reads four bytes.
  auto section = [&c](std::string_view tag, std::string_view error_text) {
    std::uint8_t t[4];
    if (c.remaining() < 4 || std::memcmp(c.data.data() + c.pos, tag.data(), 4) != 0) {
      c.error = std::string(error_text);
      return false;
    }
    c.fixed(4, t, "");
    return true;
  };

  // The message may end after the file list or after any later section; the absent parts stay
  // empty.
  if (c.used_up()) return true;
  if (!section(kSectionDeletions, "Unrecognised trailing data on SpaceManifest")) return false;
  std::uint32_t deletions = 0;
  // The smallest deletion is an empty path, a flag without a hash and a timestamp: 13 bytes.
  if (!capped_count(c, 4 + 1 + 8, "deletions", kMaxManifestDeletions, deletions)) return false;
  m.deletions.reserve(deletions);
  for (std::uint32_t i = 0; i < deletions; ++i) {
    DeletionEntry d;
    if (!c.string(d.relative_path)) return false;
    std::uint8_t flag = 0;
    if (!c.fixed(1, &flag, "Truncated deletion hash flag")) return false;
    // Any non-zero flag means that a hash follows, although the encoder writes 1.
    if (flag != 0) {
      Hash32 h{};
      if (!c.fixed(32, h.data(), "Truncated deletion hash")) return false;
      d.content_hash = h;
    }
    if (!read_u64(c, d.deleted_at, "Truncated deletion timestamp")) return false;
    m.deletions.push_back(std::move(d));
  }

  if (c.used_up()) return true;
  if (!section(kSectionFileIds, "Unrecognised trailing data after deletions on SpaceManifest")) return false;
  // One id is read for each file already decoded, in the same order. The number of files therefore
  // fixes where this section ends.
  for (auto& e : m.file_manifest) {
    std::string id;
    if (!c.string(id)) return false;
    if (!id.empty()) e.file_id = std::move(id);
  }

  if (c.used_up()) return true;
  if (!section(kSectionRenames, "Unrecognised trailing data after file ids on SpaceManifest")) return false;
  std::uint32_t renames = 0;
  // Three empty strings and the sequence number make 20 bytes, the least a rename can take.
  if (!capped_count(c, 4 + 4 + 4 + 8, "renames", kMaxManifestRenames, renames)) return false;
  m.renames.reserve(renames);
  for (std::uint32_t i = 0; i < renames; ++i) {
    RenameEntry r;
    if (!c.string(r.file_id) || !c.string(r.from) || !c.string(r.to)) return false;
    if (!read_u64(c, r.seq, "Truncated rename sequence")) return false;
    m.renames.push_back(std::move(r));
  }
  // No section is defined after the renames, so leftover bytes refuse the whole manifest.
  if (!c.used_up()) return trailing_data(c, "Unrecognised trailing data after renames on SpaceManifest");
  return true;
}

// Decodes the payload of a message with a known tag; false with the cursor's error on failure.
bool decode_payload(std::uint8_t tag, Cursor& c, SyncMessage& out) {
  // The cursor covers just this message's payload, so its size is the declared length. The cases
  // that index the data directly test this length first.
  const std::size_t len = c.data.size();
  switch (tag) {
    case 5: {
      if (len < 32) {
        c.error = "PinChallenge payload too short";
        return false;
      }
      // A challenge has one exact size, so a longer payload is refused rather than cut to 32
      // bytes.
      if (len > 32) return trailing_data(c, "Unrecognised trailing data on PinChallenge");
      SyncMessage::PinChallenge m;
      std::memcpy(m.pin_hash.data(), c.data.data(), 32);
      out = m;
      return true;
    }
    case 6: {
      if (len == 0) {
        c.error = "PinResponse payload too short";
        return false;
      }
      // Any non-zero first byte counts as accepted, and further bytes are not looked at.
      out = SyncMessage::PinResponse{c.data[0] != 0};
      return true;
    }
    case 10: {
      SyncMessage::SpaceHello m;
      if (!decode_space_hello(c, m)) return false;
      out = std::move(m);
      return true;
    }
    case 11: {
      if (len == 0) {
        c.error = "SpaceHelloReply payload too short";
        return false;
      }
      SyncMessage::SpaceHelloReply m;
      m.accepted = c.data[0] != 0;
      // One byte for the answer and 32 for the key. A payload of 2 to 32 bytes decodes with the
      // key unset.
      if (len >= 33) {
        Hash32 k{};
        std::memcpy(k.data(), c.data.data() + 1, 32);
        m.verifying_key = k;
      }
      out = m;
      return true;
    }
    case 12: {
      SyncMessage::FileStateVector m;
      // The message is complete after its two fields; bytes beyond them are left unread.
      if (!c.string(m.relative_path) || !c.bytes(m.state_vector)) return false;
      out = std::move(m);
      return true;
    }
    case 13: {
      SyncMessage::FileUpdate m;
      if (!c.string(m.relative_path) || !c.bytes(m.update)) return false;
      out = std::move(m);
      return true;
    }
    case 14: {
      SyncMessage::FileCreated m;
      if (!c.string(m.relative_path) || !c.bytes(m.content)) return false;
      if (!optional_id(c, m.file_id)) return false;
      // History can be told from the id by position alone, so it is looked for after the id was
      // read, even if that id was empty.
      if (!c.used_up()) {
        WireBytes history;
        if (!c.bytes(history)) return false;
        m.history = std::move(history);
      }
      out = std::move(m);
      return true;
    }
    case 15: {
      SyncMessage::FileDeleted m;
      if (!c.string(m.relative_path)) return false;
      // The hash is empty (a zero length: no hash to check) or a whole SHA-256; a missing or
      // truncated field is not read as "no hash".
      if (!c.bytes(m.deleted_content_hash)) return false;
      const std::size_t hash_len = m.deleted_content_hash.size();
      if (hash_len != 0 && hash_len != 32) {
        c.error = "Invalid deleted content hash: " + std::to_string(hash_len) + " bytes, expected 0 or 32";
        return false;
      }
      out = std::move(m);
      return true;
    }
    case 16: {
      SyncMessage::Delta m;
      if (!c.string(m.relative_path) || !c.bytes(m.update)) return false;
      if (!optional_id(c, m.file_id)) return false;
      out = std::move(m);
      return true;
    }
    // Nothing is read from the payload, so its length does not matter.
    case 17: out = SyncMessage::GuestHello{}; return true;
    case 18: {
      SyncMessage::Awareness m;
      if (!c.string(m.relative_path) || !c.bytes(m.update)) return false;
      out = std::move(m);
      return true;
    }
    case 19: {
      SyncMessage::FileRenamed m;
      if (!c.string(m.old_relative_path) || !c.string(m.new_relative_path)) return false;
      if (!optional_id(c, m.file_id)) return false;
      out = std::move(m);
      return true;
    }
    case 20: {
      SyncMessage::FolderRenamed m;
      if (!c.string(m.old_relative_path) || !c.string(m.new_relative_path)) return false;
      out = std::move(m);
      return true;
    }
    case 21: {
      SyncMessage::FolderDeleted m;
      if (!c.string(m.relative_path)) return false;
      out = std::move(m);
      return true;
    }
    case 22: {
      SyncMessage::FolderCreated m;
      if (!c.string(m.relative_path)) return false;
      out = std::move(m);
      return true;
    }
    case 25: {
      SyncMessage::SyncOpaqueUpdate m;
      if (!c.string(m.relative_path)) return false;
      std::uint32_t n = 0;
      // Each hash takes 32 bytes, so the count is checked against the payload before space is
      // reserved for it.
      if (!c.entry_count(32, "SyncOpaqueUpdate", n)) return false;
      m.manifest.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        Hash32 h{};
        if (!c.fixed(32, h.data(), "Truncated opaque manifest hash")) return false;
        m.manifest.push_back(h);
      }
      if (!c.used_up()) {
        std::uint32_t k = 0;
        if (!capped_count(c, 32, "SyncOpaqueUpdate lineage", SyncMessage::kMaxOpaqueLineage, k)) return false;
        // The lineage is built aside and stored once all its hashes are read and nothing follows
        // them.
        std::vector<Hash32> lineage(k);
        for (auto& h : lineage)
          if (!c.fixed(32, h.data(), "Truncated opaque lineage hash")) return false;
        if (!c.used_up()) return trailing_data(c, "Unrecognised trailing data on SyncOpaqueUpdate");
        m.lineage = std::move(lineage);
      }
      out = std::move(m);
      return true;
    }
    case 26: {
      SyncMessage::SpaceManifest m;
      if (!decode_space_manifest(c, m)) return false;
      out = std::move(m);
      return true;
    }
    // The refusal covers just this message; its length was already known to the caller from the
    // header.
    default: c.error = "Unknown message tag: " + std::to_string(tag); return false;
  }
}

// ----- debug rendering ------------------------------------------------------------------------

void render_str(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes are taken as unsigned so that those of 0x80 and above fall outside the control range and
  // are copied unchanged, which keeps UTF-8 text intact.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += "\\u{";
          if (ch >= 16) out.push_back(util::kHexDigits[ch >> 4]);
          out.push_back(util::kHexDigits[ch & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
}

// Accepts a fixed hash or a byte vector alike. The bytes 1 and 2 give [1, 2], and an empty range
// gives [].
template <class Range>
void render_numbers(std::string& out, const Range& bytes) {
  out.push_back('[');
  bool first = true;
  for (auto b : bytes) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(static_cast<unsigned>(b));
  }
  out.push_back(']');
}

// Writes one "Name { key: value, ... }" block into a string it does not own. The constructor opens
// the block and the caller must call close, since there is no destructor to do it.
struct Fields {
  std::string& out;
  bool first = true;
  Fields(std::string& o, std::string_view name) : out(o) {
    out += name;
    out += " { ";
  }
  // Places the comma before every field but the first and returns the output, so the caller
  // appends the value directly after the key.
  std::string& key(std::string_view k) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    return out;
  }
  void str(std::string_view k, std::string_view v) { render_str(key(k), v); }
  template <class R>
  void nums(std::string_view k, const R& v) {
    render_numbers(key(k), v);
  }
  void num(std::string_view k, std::uint64_t v) { key(k) += std::to_string(v); }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  // Gives None or Some("text"), which keeps an absent value apart from an empty one, shown as
  // Some("").
  void opt_str(std::string_view k, const std::optional<std::string>& v) {
    auto& o = key(k);
    if (!v) {
      o += "None";
      return;
    }
    o += "Some(";
    render_str(o, *v);
    o += ")";
  }
  template <class R>
  void opt_nums(std::string_view k, const std::optional<R>& v) {
    auto& o = key(k);
    if (!v) {
      o += "None";
      return;
    }
    o += "Some(";
    render_numbers(o, *v);
    o += ")";
  }
  void close() { out += " }"; }
};

// The text puts size before history_hash, while the wire has the hash first; the two orders are
// independent.
void render(std::string& out, const FileManifestEntry& e) {
  Fields f(out, "FileManifestEntry");
  f.str("relative_path", e.relative_path);
  f.nums("content_hash", e.content_hash);
  f.num("size", e.size);
  f.nums("history_hash", e.history_hash);
  f.opt_str("file_id", e.file_id);
  f.close();
}
void render(std::string& out, const DeletionEntry& e) {
  Fields f(out, "DeletionEntry");
  f.str("relative_path", e.relative_path);
  f.opt_nums("content_hash", e.content_hash);
  f.num("deleted_at", e.deleted_at);
  f.close();
}
void render(std::string& out, const RenameEntry& e) {
  Fields f(out, "RenameEntry");
  f.str("file_id", e.file_id);
  f.str("from", e.from);
  f.str("to", e.to);
  f.num("seq", e.seq);
  f.close();
}
// Works for element types that have a render overload above.
template <class T>
void render_list(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ", ";
    first = false;
    render(out, e);
  }
  out.push_back(']');
}

void render_message(std::string& out, const SyncMessage& message) {
  using M = SyncMessage;
  std::string_view name = message_name(message);
  // A message without fields is shown as its bare name, with no braces.
  if (message.get_if<M::GuestHello>()) {
    out += name;
    return;
  }
  // The block is opened once here and closed once after the chain, whichever branch runs. An
  // accepted PIN response reads PinResponse { accepted: true }.
  Fields f(out, name);
  if (auto* m = message.get_if<M::PinChallenge>()) {
    f.nums("pin_hash", m->pin_hash);
  } else if (auto* m = message.get_if<M::PinResponse>()) {
    f.boolean("accepted", m->accepted);
  } else if (auto* m = message.get_if<M::SpaceHello>()) {
    f.str("space_id", m->space_id);
    f.str("space_name", m->space_name);
    f.num("file_count", m->file_count);
    f.num("total_size", m->total_size);
    f.opt_nums("verifying_key", m->verifying_key);
    f.opt_nums("space_key", m->space_key);
  } else if (auto* m = message.get_if<M::SpaceHelloReply>()) {
    f.boolean("accepted", m->accepted);
    f.opt_nums("verifying_key", m->verifying_key);
  } else if (auto* m = message.get_if<M::FileStateVector>()) {
    f.str("relative_path", m->relative_path);
    f.nums("state_vector", m->state_vector);
  } else if (auto* m = message.get_if<M::FileUpdate>()) {
    f.str("relative_path", m->relative_path);
    f.nums("update", m->update);
  } else if (auto* m = message.get_if<M::FileCreated>()) {
    f.str("relative_path", m->relative_path);
    f.nums("content", m->content);
    f.opt_str("file_id", m->file_id);
    f.opt_nums("history", m->history);
  } else if (auto* m = message.get_if<M::FileDeleted>()) {
    f.str("relative_path", m->relative_path);
    f.nums("deleted_content_hash", m->deleted_content_hash);
  } else if (auto* m = message.get_if<M::Delta>()) {
    f.str("relative_path", m->relative_path);
    f.nums("update", m->update);
    f.opt_str("file_id", m->file_id);
  } else if (auto* m = message.get_if<M::Awareness>()) {
    f.str("relative_path", m->relative_path);
    f.nums("update", m->update);
  } else if (auto* m = message.get_if<M::FileRenamed>()) {
    f.str("old_relative_path", m->old_relative_path);
    f.str("new_relative_path", m->new_relative_path);
    f.opt_str("file_id", m->file_id);
  } else if (auto* m = message.get_if<M::FolderRenamed>()) {
    f.str("old_relative_path", m->old_relative_path);
    f.str("new_relative_path", m->new_relative_path);
  } else if (auto* m = message.get_if<M::FolderDeleted>()) {
    f.str("relative_path", m->relative_path);
  } else if (auto* m = message.get_if<M::FolderCreated>()) {
    f.str("relative_path", m->relative_path);
  } else if (auto* m = message.get_if<M::SyncOpaqueUpdate>()) {
    f.str("relative_path", m->relative_path);
    // The elements are hashes, which have no render overload, so the outer list is written here
    // and each hash becomes an inner list of numbers.
    auto& o = f.key("manifest");
    o.push_back('[');
    for (std::size_t i = 0; i < m->manifest.size(); ++i) {
      if (i) o += ", ";
      render_numbers(o, m->manifest[i]);
    }
    o.push_back(']');
    // The key is omitted when there is no lineage, unlike the other optional fields, which show
    // None.
    if (m->lineage) {
      auto& l = f.key("lineage");
      l.push_back('[');
      for (std::size_t i = 0; i < m->lineage->size(); ++i) {
        if (i) l += ", ";
        render_numbers(l, (*m->lineage)[i]);
      }
      l.push_back(']');
    }
  } else if (auto* m = message.get_if<M::SpaceManifest>()) {
    render_list(f.key("file_manifest"), m->file_manifest);
    render_list(f.key("deletions"), m->deletions);
    render_list(f.key("renames"), m->renames);
  }
  f.close();
}

}  // namespace

std::uint8_t message_tag(const SyncMessage& message) { return kTags[message.value.index()]; }
std::string_view message_name(const SyncMessage& message) { return kNames[message.value.index()]; }

// The payload is encoded first because its length stands before it in the frame. An accepted
// PinResponse becomes 06 00 00 00 01 01: tag, length 1, value. With a trace id this plain frame is
// nested unchanged in a second frame, so the inner message is the same either way.
WireBytes encode_message(const SyncMessage& message, const std::optional<std::string>& trace_id) {
  Writer payload;
  // Overload resolution picks the writer by the alternative's type; a new alternative without one
  // does not compile.
  std::visit([&payload](const auto& m) { encode_payload(payload, m); }, message.value);
  Writer plain;
  plain.out.reserve(5 + payload.out.size());
  plain.u8(message_tag(message));
  plain.u32(static_cast<std::uint32_t>(payload.out.size()));
  plain.raw(payload.out.data(), payload.out.size());
  // A member of a local object would be copied on return, so the move is spelled out.
  if (!trace_id) return std::move(plain.out);

  // The body is the id and the plain frame, each with a length. For the id "ab" and a 6-byte frame
  // that is 4 + 2 + 4 + 6 = 16 bytes, and 21 with the envelope's own header.
  Writer body;
  body.string(*trace_id);
  body.bytes(plain.out);
  Writer envelope;
  envelope.out.reserve(5 + body.out.size());
  envelope.u8(kTraceEnvelopeTag);
  envelope.u32(static_cast<std::uint32_t>(body.out.size()));
  envelope.raw(body.out.data(), body.out.size());
  return std::move(envelope.out);
}

std::string debug_render(const SyncMessage& message) {
  std::string out;
  render_message(out, message);
  return out;
}
// Gives the name and size without any content. The size comes from the caller, because the message
// does not know how many bytes it took on the wire.
std::string message_summary(const SyncMessage& message, std::size_t wire_size) {
  std::string out(message_name(message));
  out += " (" + std::to_string(wire_size) + " bytes)";
  return out;
}

std::string debug_render(const FileManifestEntry& entry) {
  std::string out;
  render(out, entry);
  return out;
}
std::string debug_render(const DeletionEntry& entry) {
  std::string out;
  render(out, entry);
  return out;
}
std::string debug_render(const RenameEntry& entry) {
  std::string out;
  render(out, entry);
  return out;
}

// ----- the cursor -----------------------------------------------------------------------------

bool WireCursor::u32(std::uint32_t& out) {
  // A failed read leaves the position alone, and the composite readers below depend on that.
  if (remaining() < 4) {
    error = "Truncated u32";
    return false;
  }
  out = be32(data.data() + pos);
  pos += 4;
  return true;
}

// The result points into the input and is valid only as long as that buffer. If the content is cut
// off, the position goes back to before the length, so a failure consumes nothing.
bool WireCursor::bytes_view(WireView& out) {
  std::size_t start = pos;
  std::uint32_t len = 0;
  if (!u32(len)) return false;
  if (remaining() < len) {
    pos = start;
    error = "Truncated bytes";
    return false;
  }
  out = data.subspan(pos, len);
  pos += len;
  return true;
}

bool WireCursor::bytes(WireBytes& out) {
  WireView view;
  if (!bytes_view(view)) return false;
  // Copies the bytes, so the decoded message does not depend on the receive buffer.
  out.assign(view.begin(), view.end());
  return true;
}

bool WireCursor::string(std::string& out) {
  std::size_t start = pos;
  std::uint32_t len = 0;
  if (!u32(len)) return false;
  if (remaining() < len) {
    pos = start;
    error = "Truncated string";
    return false;
  }
  std::string_view text(reinterpret_cast<const char*>(data.data() + pos), len);
  // The text is checked before it is copied, so out keeps its old value on failure and decoded
  // strings hold valid UTF-8.
  if (auto bad = utf8_error(text)) {
    pos = start;
    error = "Invalid UTF-8: " + *bad;
    return false;
  }
  out.assign(text);
  pos += len;
  return true;
}

// For fields without a length prefix. The caller must provide room for n bytes at out.
bool WireCursor::fixed(std::size_t n, std::uint8_t* out, std::string_view error_text) {
  if (remaining() < n) {
    error = std::string(error_text);
    return false;
  }
  if (n) std::memcpy(out, data.data() + pos, n);
  pos += n;
  return true;
}

// This is a lower bound, not a promise: entries with longer strings may still run out of bytes
// later.
bool WireCursor::entry_count(std::size_t min_entry_size, std::string_view section, std::uint32_t& out) {
  std::size_t start = pos;
  std::uint32_t count = 0;
  if (!u32(count)) return false;
  const std::uint64_t left = remaining();
  // The product is taken in 64 bits so that a large count cannot wrap round to a small number.
  // Three entries of at least 32 bytes need 96, so with 90 left the count is refused.
  if (static_cast<std::uint64_t>(count) * min_entry_size > left) {
    pos = start;
    error = std::string(section) + ": declared " + std::to_string(count) + " entries but only " + std::to_string(left) +
            " bytes remain";
    return false;
  }
  out = count;
  return true;
}

// Returns the first fault as text, or nullopt for valid input, including empty input. It checks
// sequence by sequence, so the index in the text is that of a lead byte and not of the byte that
// broke the sequence.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The range allowed for the second byte, narrowed below for four lead bytes; later bytes use
    // the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to the error
    // branch, as do stray continuation bytes and anything above 0xF4.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // After 0xE0 a smaller second byte would be an overlong form, and after 0xED a larger one
      // would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // After 0xF0 a smaller second byte would be overlong, and after 0xF4 a larger one would pass
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Count the continuation bytes that are valid before the first bad one.
    std::size_t good = 0;
    for (std::size_t k = 1; k <= need; ++k) {
      // Reached only if the bytes present so far were valid. E2 82 at the end is incomplete, while
      // E2 82 41 is an invalid sequence of 2 bytes, because one continuation byte was good.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      unsigned char cc = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) {
        return "invalid utf-8 sequence of " + std::to_string(good + 1) + " bytes from index " + std::to_string(i);
      }
      ++good;
    }
    i += need + 1;
  }
  return std::nullopt;
}

// ----- the decoders ---------------------------------------------------------------------------

DecodeResult decode_message_body_core(WireView data) {
  if (data.size() < 5) return failure("Incomplete header");
  // Held in 64 bits so that adding 5 to the largest 32-bit length cannot wrap and slip past the
  // size check.
  const std::uint64_t len = be32(data.data() + 1);
  if (data.size() < 5 + len) {
    return failure("Incomplete message: need " + std::to_string(5 + len) + " bytes, have " +
                   std::to_string(data.size()));
  }
  // The cursor sees the payload alone, so a wrong inner length cannot reach into the bytes of a
  // following message.
  WireCursor cursor{data.subspan(5, static_cast<std::size_t>(len)), 0, {}};
  DecodeResult r;
  if (!decode_payload(data[0], cursor, r.value.message)) return failure(std::move(cursor.error));
  r.ok = true;
  // Counts the declared length, not what the decoder read, so the next message is found even if
  // payload bytes were ignored. Six bytes are consumed from a 10-byte buffer that starts with a
  // 6-byte PinResponse.
  r.value.consumed = static_cast<std::size_t>(5 + len);
  return r;
}

DecodeResult decode_message_core(WireView data) {
  std::optional<std::string> trace_id;
  std::size_t consumed = 0;
  bool outer = true;
  // Envelopes are unwrapped in a loop, so a frame of nested envelopes costs no stack.
  for (;;) {
    // Also tested after each unwrapping, so an envelope with an empty inner frame is refused here.
    if (data.empty()) return failure("Empty data");
    if (data[0] != kTraceEnvelopeTag) break;
    if (data.size() < 5) return failure("Incomplete header");
    const std::uint64_t len = be32(data.data() + 1);
    if (data.size() < len + 5) return failure("Incomplete envelope");
    WireCursor cursor{data.subspan(5, static_cast<std::size_t>(len)), 0, {}};
    std::string id;
    WireView inner;
    // The inner frame is a view into the same buffer, so unwrapping copies no message bytes. It is
    // shorter than its envelope, so the loop must end.
    if (!cursor.string(id) || !cursor.bytes_view(inner)) return failure(std::move(cursor.error));
    // The outermost envelope supplies the trace id and the size; ids of nested envelopes are
    // decoded and then dropped.
    if (outer) {
      trace_id = std::move(id);
      consumed = static_cast<std::size_t>(len + 5);
      outer = false;
    }
    data = inner;
  }
  DecodeResult r = decode_message_body_core(data);
  if (!r.ok) return r;
  // The body decoder counted just the innermost message. The caller has to skip the whole
  // envelope, so its size replaces that count: 21 instead of 6 in the case of a 6-byte frame with
  // a two-letter id.
  if (!outer) {
    r.value.trace_id = std::move(trace_id);
    r.value.consumed = consumed;
  }
  return r;
}

}  // namespace vorn::sync
