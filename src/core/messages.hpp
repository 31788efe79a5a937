/*
 * Three message families share one pattern here: an outer struct holds a std::variant of small
 * nested structs, so a value is one kind of message with only that kind's fields. They nest: an
 * IpcEnvelope holds an IpcMessage, whose Command or Response alternative wraps a CommandRequest or
 * CommandResponse, which holds the concrete struct. Position in a variant carries meaning, since a
 * request's index is its discriminant, so the variant lists, the count constants and the name
 * tables have to change together. Defaulted equality runs through all layers and compares the kind
 * first, then its fields.
 */
#pragma once

// The control channel's message set: the 30 command requests, the 12 command responses with the
// records they carry, and the envelope that travels in every frame. Plain values; the JSON forms
// are in codec.hpp. Kept free of <expected> so that the fuzz build can compile it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::core {

// ---- requests ---------------------------------------------------------------------------------

struct CommandRequest {
  struct ReadFile {
    std::string path;
    bool operator==(const ReadFile&) const = default;
  };
  struct WriteFile {
    std::string path;
    std::string content;
    bool operator==(const WriteFile&) const = default;
  };
  struct ListDirectory {
    // An absent path and an empty one are different values: std::nullopt does not compare equal to
    // an optional holding an empty string.
    std::optional<std::string> path;
    bool operator==(const ListDirectory&) const = default;
  };
  struct CreateFile {
    std::string path;
    bool operator==(const CreateFile&) const = default;
  };
  struct DeleteFile {
    std::string path;
    bool operator==(const DeleteFile&) const = default;
  };
  struct ListSpaces {
    bool operator==(const ListSpaces&) const = default;
  };
  struct CreateSpace {
    std::string name;
    std::optional<std::string> path;
    bool operator==(const CreateSpace&) const = default;
  };
  struct MountSpace {
    std::string path;
    bool operator==(const MountSpace&) const = default;
  };
  struct GetSyncStatus {
    bool operator==(const GetSyncStatus&) const = default;
  };
  struct StartSync {
    std::string space_path;
    // Optional, so a request that names no relay can be told apart from one that gives a URL.
    std::optional<std::string> relay_url;
    bool operator==(const StartSync&) const = default;
  };
  struct StopSync {
    bool operator==(const StopSync&) const = default;
  };
  struct DiscoverPeers {
    bool operator==(const DiscoverPeers&) const = default;
  };
  struct ConnectToPeer {
    std::string peer_id;
    bool operator==(const ConnectToPeer&) const = default;
  };
  struct GetConnectedPeers {
    bool operator==(const GetConnectedPeers&) const = default;
  };
  struct RespondToPin {
    std::string peer_id;
    // Starts as false, so a reply built without setting it is a refusal and not an acceptance.
    bool accepted = false;
    bool operator==(const RespondToPin&) const = default;
  };
  struct RespondToSpaceOffer {
    std::string peer_id;
    bool accepted = false;
    // Independent of `accepted` as far as the type goes: nothing here stops a refusal from
    // carrying a path or an acceptance from lacking one, so a reader has to handle the four
    // combinations.
    std::optional<std::string> target_path;
    bool operator==(const RespondToSpaceOffer&) const = default;
  };
  struct RevokeTrustedPeer {
    std::string peer_id;
    bool operator==(const RevokeTrustedPeer&) const = default;
  };
  struct DisconnectPeer {
    std::string peer_id;
    bool operator==(const DisconnectPeer&) const = default;
  };
  struct RenameFolder {
    std::string old_relative_path;
    std::string new_relative_path;
    bool operator==(const RenameFolder&) const = default;
  };
  struct DeleteFolder {
    std::string relative_path;
    bool operator==(const DeleteFolder&) const = default;
  };
  struct TrashList {
    bool operator==(const TrashList&) const = default;
  };
  struct TrashRestore {
    std::string id;
    bool operator==(const TrashRestore&) const = default;
  };
  struct TrashPurge {
    std::string id;
    bool operator==(const TrashPurge&) const = default;
  };
  struct TrashEmpty {
    // A default-built request is unconfirmed; the sender has to set this on purpose.
    bool confirmed = false;
    bool operator==(const TrashEmpty&) const = default;
  };
  struct GetPerfStats {
    bool operator==(const GetPerfStats&) const = default;
  };
  struct FingerprintSpace {
    bool operator==(const FingerprintSpace&) const = default;
  };
  struct SetCurrentSpace {
    std::string space_path;
    bool operator==(const SetCurrentSpace&) const = default;
  };
  struct LaunchCoreApp {
    std::string app;
    std::string path;
    bool operator==(const LaunchCoreApp&) const = default;
  };
  struct ExecuteWasm {
    std::string ext_id;
    std::string action;
    std::string payload;
    bool operator==(const ExecuteWasm&) const = default;
  };
  struct InstallExtension {
    std::string archive_path;
    bool operator==(const InstallExtension&) const = default;
  };

  // The index of an alternative is the request's discriminant (its position in this list).
  using Variant =
      std::variant<ReadFile, WriteFile, ListDirectory, CreateFile, DeleteFile, ListSpaces, CreateSpace, MountSpace,
                   GetSyncStatus, StartSync, StopSync, DiscoverPeers, ConnectToPeer, GetConnectedPeers, RespondToPin,
                   RespondToSpaceOffer, RevokeTrustedPeer, DisconnectPeer, RenameFolder, DeleteFolder, TrashList,
                   TrashRestore, TrashPurge, TrashEmpty, GetPerfStats, FingerprintSpace, SetCurrentSpace, LaunchCoreApp,
                   ExecuteWasm, InstallExtension>;
  // ReadFile is 0, StartSync 9 and InstallExtension 29. Inserting an alternative in the middle
  // shifts the index of those after it, so a new ReadFile neighbour at position 1 would turn
  // StartSync into 10.
  Variant value;

  // The variant builds its first alternative, so a default request is a ReadFile with an empty
  // path, not an empty or invalid state.
  CommandRequest() = default;
  // Lets a concrete struct be passed where a CommandRequest is wanted; the variant picks the
  // alternative from the argument's type. The constraint keeps copies and moves away from this
  // template: without it a non-const CommandRequest lvalue would match T&& better than the copy
  // constructor, and the code would try to store a whole request inside its own variant.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, CommandRequest>) CommandRequest(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // A TrashEmpty gives 23, for example. This is the number that discriminant_text and
  // is_escalating_request take.
  std::size_t discriminant() const { return value.index(); }
  bool operator==(const CommandRequest&) const = default;
};

// Written by hand and used as the size of the name table, so it must equal the number of
// alternatives in CommandRequest::Variant. Nothing in this header compares the two.
inline constexpr std::size_t kCommandRequestCount = 30;
// The variant names in declaration order.
extern const std::string_view kCommandRequestNames[kCommandRequestCount];

// "Discriminant(<n>)", the form in which logs and errors name a request's variant.
std::string discriminant_text(std::size_t index);

// The six requests that reach beyond this machine (logged when a follower sends one).
bool is_escalating_request(std::size_t discriminant);

// ---- records ----------------------------------------------------------------------------------

struct FileEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  // Empty means that no size was given, which differs from 0, the size of an empty file.
  std::optional<std::uint64_t> size;
  bool operator==(const FileEntry&) const = default;
};

struct PeerInfo {
  std::string id;
  std::string name;
  bool connected = false;
  bool operator==(const PeerInfo&) const = default;
};

struct SpaceInfo {
  std::string id;
  std::string name;
  std::string path;
  bool mounted = false;
  bool operator==(const SpaceInfo&) const = default;
};

struct DiscoveredPeerInfo {
  std::string peer_id;
  std::string short_name;
  // May be missing, so a display has to be ready to fall back on the other two fields.
  std::optional<std::string> device_name;
  bool operator==(const DiscoveredPeerInfo&) const = default;
};

// The trash record as the control channel carries it (the same members as the record file).
enum class TrashKind : std::uint8_t { File = 0, Folder = 1 };
// The numbers are spelled out, so reordering the enumerators leaves them unchanged; a new cause
// needs a number of its own.
enum class TrashRecordCause : std::uint8_t {
  PeerDelete = 0,
  PeerFolderDelete = 1,
  LocalDelete = 2,
  LocalFolderDelete = 3,
  CliFolderDelete = 4,
  ConflictResolved = 5,
};
// Both members are optional, so a TrashBy may be present yet say nothing. That still compares
// unequal to a record whose `by` is absent.
struct TrashBy {
  std::optional<std::string> peer;
  std::optional<std::string> label;
  bool operator==(const TrashBy&) const = default;
};
struct TrashRecord {
  // Records built in code start at version 1 unless the builder sets another number.
  std::uint32_t version = 1;
  std::string id;
  std::string original;
  TrashKind kind = TrashKind::File;
  std::uint64_t deleted_at = 0;
  TrashRecordCause cause = TrashRecordCause::LocalDelete;
  std::optional<TrashBy> by;
  std::uint64_t size = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> file_id;
  bool operator==(const TrashRecord&) const = default;
};
// A record that was found but could not be read; only its id.
struct UnreadableRow {
  std::string id;
  bool operator==(const UnreadableRow&) const = default;
};
using Listed = std::variant<TrashRecord, UnreadableRow>;

// ---- responses --------------------------------------------------------------------------------

struct CommandResponse {
  struct FileContent {
    std::string content;
    bool operator==(const FileContent&) const = default;
  };
  struct DirectoryListing {
    std::vector<FileEntry> entries;
    bool operator==(const DirectoryListing&) const = default;
  };
  struct Success {
    std::string message;
    bool operator==(const Success&) const = default;
  };
  struct SpacesList {
    std::vector<SpaceInfo> spaces;
    bool operator==(const SpacesList&) const = default;
  };
  struct SpaceCreated {
    std::string space_id;
    bool operator==(const SpaceCreated&) const = default;
  };
  struct SyncStatus {
    std::string status;
    // Only a number; the peers themselves travel in PeersList.
    std::uint64_t peers = 0;
    bool operator==(const SyncStatus&) const = default;
  };
  struct PeersList {
    std::vector<PeerInfo> peers;
    bool operator==(const PeersList&) const = default;
  };
  struct DiscoveredPeersList {
    std::vector<DiscoveredPeerInfo> peers;
    bool operator==(const DiscoveredPeersList&) const = default;
  };
  // The averages are doubles and compare exactly, so two results that differ by a rounding step
  // are unequal, and a NaN makes a value unequal even to itself.
  struct PerfStats {
    std::uint64_t crdt_apply_count = 0;
    double crdt_apply_avg_ms = 0;
    std::uint64_t crdt_encode_count = 0;
    double crdt_encode_avg_ms = 0;
    bool operator==(const PerfStats&) const = default;
  };
  struct TrashEntries {
    // Readable and unreadable records share one list, so the length counts both and a reader has
    // to check which alternative each entry holds before using its fields.
    std::vector<Listed> entries;
    bool operator==(const TrashEntries&) const = default;
  };
  // A failed command is reported as an ordinary response, so code that receives a CommandResponse
  // must look for this alternative before it expects a result.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct WasmExecutionResult {
    std::string result;
    bool operator==(const WasmExecutionResult&) const = default;
  };

  using Variant = std::variant<FileContent, DirectoryListing, Success, SpacesList, SpaceCreated, SyncStatus, PeersList,
                               DiscoveredPeersList, PerfStats, TrashEntries, Error, WasmExecutionResult>;
  Variant value;

  // Gives a FileContent with empty content, which reads as a successful result. Code that may fail
  // must set Error explicitly.
  CommandResponse() = default;
  // Constrained for the same reason as the constructor of CommandRequest: copying a non-const
  // response must reach the copy constructor.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, CommandResponse>) CommandResponse(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const CommandResponse&) const = default;
};

// Must match the length of CommandResponse::Variant, from FileContent at 0 to WasmExecutionResult
// at 11.
inline constexpr std::size_t kCommandResponseCount = 12;
extern const std::string_view kCommandResponseNames[kCommandResponseCount];

// ---- envelope ---------------------------------------------------------------------------------

struct IpcMessage {
  // The wrapper is needed when building a message: IpcMessage::Variant holds Command, not
  // CommandRequest, so a request goes in as IpcMessage::Command{request}.
  struct Command {
    CommandRequest request;
    bool operator==(const Command&) const = default;
  };
  struct Response {
    CommandResponse response;
    bool operator==(const Response&) const = default;
  };
  // Has no fields, so any two pings are equal; what tells them apart is the id of the envelope
  // around them.
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  using Variant = std::variant<Command, Response, Ping, Pong, Shutdown>;
  Variant value;

  // Yields a Command around a default request, that is a ReadFile with an empty path, so a message
  // should be assigned before it is sent.
  IpcMessage() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, IpcMessage>) IpcMessage(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const IpcMessage&) const = default;
};

// Counts the alternatives of IpcMessage::Variant, Command to Shutdown, and sizes the name table.
inline constexpr std::size_t kIpcMessageCount = 5;
extern const std::string_view kIpcMessageNames[kIpcMessageCount];

// Equality covers the id and the time too, so two envelopes with the same message but different
// ids are unequal; compare `message` alone to compare contents.
struct IpcEnvelope {
  std::uint64_t id = 0;
  IpcMessage message;
  std::optional<std::uint64_t> sent_at_ms;
  bool operator==(const IpcEnvelope&) const = default;
};

}  // namespace vorn::core
