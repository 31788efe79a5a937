#pragma once

// The sync message set and its byte format, without <expected>, so that the fuzz build (clang
// with libFuzzer, C++20) can compile it too. Callers use protocol.hpp, which wraps the decoders
// below in the std::expected API.
//
// A message is one u8 tag, one u32 big-endian payload length L and L payload bytes. A trace
// envelope (tag 255) wraps a trace id and a complete inner message. On a stream every encoded
// message travels as one frame (manager/file_sync/io.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::sync {

using WireBytes = std::vector<std::uint8_t>;
using WireView = std::span<const std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;

// One file or folder of a space manifest. On the wire the body carries relative_path,
// content_hash, history_hash, size in that order; file_id travels in the "VNID" section.
struct FileManifestEntry {
  std::string relative_path;  // '/' separators; a trailing '/' marks a folder
  Hash32 content_hash{};
  std::uint64_t size = 0;
  Hash32 history_hash{};
  std::optional<std::string> file_id;
  bool operator==(const FileManifestEntry&) const = default;
};

struct DeletionEntry {
  std::string relative_path;
  std::optional<Hash32> content_hash;
  std::uint64_t deleted_at = 0;
  bool operator==(const DeletionEntry&) const = default;
};

struct RenameEntry {
  std::string file_id;
  std::string from;
  std::string to;
  std::uint64_t seq = 0;
  bool operator==(const RenameEntry&) const = default;
};

struct SyncMessage {
  struct PinChallenge {
    Hash32 pin_hash{};
    bool operator==(const PinChallenge&) const = default;
  };
  struct PinResponse {
    bool accepted = false;
    bool operator==(const PinResponse&) const = default;
  };
  struct SpaceHello {
    std::string space_id;
    std::string space_name;
    std::uint32_t file_count = 0;
    std::uint64_t total_size = 0;
    std::optional<Hash32> verifying_key;  // both keys travel, or neither
    std::optional<Hash32> space_key;
    bool operator==(const SpaceHello&) const = default;
  };
  struct SpaceHelloReply {
    bool accepted = false;
    std::optional<Hash32> verifying_key;
    bool operator==(const SpaceHelloReply&) const = default;
  };
  struct FileStateVector {
    std::string relative_path;
    WireBytes state_vector;
    bool operator==(const FileStateVector&) const = default;
  };
  struct FileUpdate {
    std::string relative_path;
    WireBytes update;
    bool operator==(const FileUpdate&) const = default;
  };
  struct FileCreated {
    std::string relative_path;
    WireBytes content;
    std::optional<std::string> file_id;
    std::optional<WireBytes> history;
    bool operator==(const FileCreated&) const = default;
  };
  struct FileDeleted {
    std::string relative_path;
    WireBytes deleted_content_hash;  // empty or 32 bytes
    bool operator==(const FileDeleted&) const = default;
  };
  struct Delta {
    std::string relative_path;
    WireBytes update;
    std::optional<std::string> file_id;
    bool operator==(const Delta&) const = default;
  };
  struct GuestHello {
    bool operator==(const GuestHello&) const = default;
  };
  struct Awareness {
    std::string relative_path;
    WireBytes update;
    bool operator==(const Awareness&) const = default;
  };
  struct FileRenamed {
    std::string old_relative_path;
    std::string new_relative_path;
    std::optional<std::string> file_id;
    bool operator==(const FileRenamed&) const = default;
  };
  struct FolderRenamed {
    std::string old_relative_path;
    std::string new_relative_path;
    bool operator==(const FolderRenamed&) const = default;
  };
  struct FolderDeleted {
    std::string relative_path;
    bool operator==(const FolderDeleted&) const = default;
  };
  struct FolderCreated {
    std::string relative_path;
    bool operator==(const FolderCreated&) const = default;
  };
  static constexpr std::size_t kMaxOpaqueLineage = 64;
  struct SyncOpaqueUpdate {
    std::string relative_path;
    std::vector<Hash32> manifest;  // chunk hashes in file order
    // The versions this one replaced on the sender, newest first (each the BLAKE3 hash of a chunk
    // list, at most kMaxOpaqueLineage); none from a sender that keeps no such record. Present and
    // empty: a version that replaced nothing the sender knows of.
    std::optional<std::vector<Hash32>> lineage{};
    bool operator==(const SyncOpaqueUpdate&) const = default;
  };
  struct SpaceManifest {
    std::vector<FileManifestEntry> file_manifest;
    std::vector<DeletionEntry> deletions;
    std::vector<RenameEntry> renames;
    bool operator==(const SpaceManifest&) const = default;
  };

  using Variant = std::variant<PinChallenge, PinResponse, SpaceHello, SpaceHelloReply, FileStateVector, FileUpdate,
                               FileCreated, FileDeleted, Delta, GuestHello, Awareness, FileRenamed, FolderRenamed,
                               FolderDeleted, FolderCreated, SyncOpaqueUpdate, SpaceManifest>;
  Variant value;

  SyncMessage() : value(GuestHello{}) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, SyncMessage>) SyncMessage(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  bool operator==(const SyncMessage&) const = default;
};

// Wire tags.
inline constexpr std::uint8_t kTraceEnvelopeTag = 255;
std::uint8_t message_tag(const SyncMessage& message);
// The variant's name ("FileCreated").
std::string_view message_name(const SyncMessage& message);

// The largest frame either side writes or reads: 64 MiB, that value included.
inline constexpr std::size_t kMaxFrameLen = 67'108'864;

// The most entries of each trailer list that one received SpaceManifest may declare. A sender
// announces at most the 10,000 newest deletions; renames are held to the same bound.
inline constexpr std::size_t kMaxManifestDeletions = 10'000;
inline constexpr std::size_t kMaxManifestRenames = 10'000;

// Encodes the message; with a trace id, the trace envelope around it. Never fails.
WireBytes encode_message(const SyncMessage& message, const std::optional<std::string>& trace_id = std::nullopt);

// The structural rendering for logs and error texts:
// FileDeleted { relative_path: "a.md", deleted_content_hash: [] }, GuestHello, Some("x"), None.
std::string debug_render(const SyncMessage& message);
std::string debug_render(const FileManifestEntry& entry);
std::string debug_render(const DeletionEntry& entry);
std::string debug_render(const RenameEntry& entry);

// What error and log texts say of a peer's message: its kind and its size on the wire,
// "FileCreated (16777236 bytes)", a few dozen characters whatever the message holds (never its
// fields, which may be megabytes of a file).
std::string message_summary(const SyncMessage& message, std::size_t wire_size);

// ---------------------------------------------------------------------------------------------
// The decoder core. `ok` false: `error` holds the exact refusal text and nothing else is set.

struct DecodedMessage {
  std::optional<std::string> trace_id;
  SyncMessage message;
  std::size_t consumed = 0;  // bytes of the input the message occupied
};

struct DecodeResult {
  bool ok = false;
  std::string error;
  DecodedMessage value;
};

// A plain message: 5 + L bytes.
DecodeResult decode_message_body_core(WireView data);
// A plain message or a trace envelope (nested envelopes are unwrapped; the outermost id counts).
DecodeResult decode_message_core(WireView data);

// A read position over a payload that advances only on success. Every read that fails leaves
// `pos` unchanged and puts the refusal text into `error`.
struct WireCursor {
  WireView data;
  std::size_t pos = 0;
  std::string error;

  std::size_t remaining() const { return pos >= data.size() ? 0 : data.size() - pos; }
  bool used_up() const { return pos >= data.size(); }

  bool u32(std::uint32_t& out);    // "Truncated u32"
  bool string(std::string& out);   // "Truncated string", "Invalid UTF-8: ..."
  bool bytes(WireBytes& out);      // "Truncated bytes"
  bool bytes_view(WireView& out);  // as `bytes`, without a copy
  bool fixed(std::size_t n, std::uint8_t* out, std::string_view error_text);
  // A u32 count, checked against the bytes left: "{section}: declared {n} entries but only
  // {remaining} bytes remain".
  bool entry_count(std::size_t min_entry_size, std::string_view section, std::uint32_t& out);
};

// The description after "Invalid UTF-8: " for a text that is not UTF-8, or nullopt when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace vorn::sync
