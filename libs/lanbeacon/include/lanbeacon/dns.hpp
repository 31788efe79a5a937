#pragma once

// A small DNS message codec (RFC 1035) for multicast DNS: names, questions, and records of types
// A, AAAA, PTR, SRV and TXT; every other type keeps its data as raw bytes. The 16-bit class field
// is kept as it stands on the wire (the top bit of mDNS is not split off).
//
// Reading follows compression pointers only to earlier offsets, refuses the reserved label types,
// and checks every length against the datagram before it takes memory. Writing does not compress.
// Free of <expected> and Asio, so that the fuzz build (C++20) can use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::lanbeacon::dns {

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // wire length, the final zero byte included

enum RecordType : std::uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeAny = 255,
};
inline constexpr std::uint16_t kClassIn = 1;

// A domain name: its labels as raw bytes, and whether it is fully qualified.
class Name {
 public:
  Name() = default;

  // Labels separated by "."; a final "." makes the name fully qualified; "." alone is the root.
  // Fails (with the reason in `error`) on an empty label, a label over 63 bytes or a name over
  // 255 bytes.
  static std::optional<Name> parse(std::string_view text, std::string* error = nullptr);
  static std::optional<Name> from_labels(std::vector<std::string> labels, bool fqdn, std::string* error = nullptr);

  const std::vector<std::string>& labels() const { return labels_; }
  bool is_fqdn() const { return fqdn_; }
  // Bytes on the wire: one length byte per label, the labels, and the final zero.
  std::size_t wire_length() const;

  // The name without its first label (the root stays the root).
  Name without_first() const;
  // This name followed by `other`; nothing when the result would exceed 255 bytes.
  std::optional<Name> append(const Name& other, std::string* error = nullptr) const;

  // Text form, with a final "." when fully qualified.
  std::string to_string() const;

  // Fully qualified alike, and equal label by label with ASCII letters compared case-insensitively.
  friend bool operator==(const Name& a, const Name& b);

 private:
  std::vector<std::string> labels_;
  bool fqdn_ = false;
};

struct Question {
  Name name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;  // raw field
};

struct A {
  std::array<std::uint8_t, 4> octets{};
};
struct Aaaa {
  std::array<std::uint8_t, 16> octets{};
};
struct Ptr {
  Name target;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};
struct Txt {
  std::vector<std::string> strings;  // raw bytes, each at most 255
};
struct Unknown {
  std::vector<std::uint8_t> bytes;
};
using RData = std::variant<A, Aaaa, Ptr, Srv, Txt, Unknown>;

struct Record {
  Name name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 0;  // raw field
  std::uint32_t ttl = 0;
  RData data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// Decodes a whole datagram; nothing (with the reason in `error`) when it is not a DNS message.
std::optional<Message> decode(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

// Encodes without compression; false (with the reason) when a record cannot be written (a TXT
// string over 255 bytes, or record data over 65535 bytes).
bool encode(const Message& message, std::vector<std::uint8_t>& out, std::string* error = nullptr);

// Debug rendering of record data ("A 10.0.0.1", "SRV 0 0 7777 p-7777.local.", ...).
std::string to_string(const RData& data);

}  // namespace vorn::lanbeacon::dns
