#pragma once

// The errors of the command layer and of the control channel, each with its display text (what
// a person reads after "Error: ") and its debug form (the variant's name with its value in
// parentheses, what the console prints when start-up or coordination fails).

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::core {

// The kinds an input/output error is sorted into (shown in its debug form).
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};
std::string_view io_kind_name(IoKind kind);
IoKind io_kind_of_errno(int code);

// An operating-system input/output error (`code` != 0), or one made by the program with a kind
// and a text of its own.
struct IoFailure {
  int code = 0;
  IoKind kind = IoKind::Other;
  std::string message;  // the custom text (code == 0)
  std::string path;     // the file or folder the failure is about, when known

  static IoFailure os(int errno_code);
  static IoFailure os_at(int errno_code, std::string path);
  static IoFailure from(const std::error_code& ec);
  static IoFailure custom(IoKind kind, std::string message);

  // "No such file or directory (os error 2)", or the custom text; then ": <path>" when known.
  std::string display() const;
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or
  // `Custom { kind: TimedOut, error: "..." }`.
  std::string debug() const;
  bool operator==(const IoFailure&) const = default;
};

// A text in the debug form of a string: quoted, with \" \\ \n \r \t and \u{..} escapes.
std::string debug_quote(std::string_view text);

// The control channel's error.
struct IpcError {
  enum class Kind { Io, Serialization, ProtocolError, ConnectionError };
  Kind kind = Kind::Io;
  IoFailure io;      // Io
  std::string text;  // the other three

  static IpcError from_io(IoFailure failure) { return IpcError{Kind::Io, std::move(failure), {}}; }
  static IpcError serialization(std::string message) { return IpcError{Kind::Serialization, {}, std::move(message)}; }
  static IpcError protocol(std::string message) { return IpcError{Kind::ProtocolError, {}, std::move(message)}; }
  static IpcError connection(std::string message) { return IpcError{Kind::ConnectionError, {}, std::move(message)}; }

  // "IO error: ...", "Serialization error: ...", "Protocol error: ...", "Connection error: ...".
  std::string display() const;
  std::string debug() const;
};

// The error of every command.
struct CoreError {
  enum class Kind {
    SyncError,
    WorkspaceError,
    IoError,
    SerializationError,
    PathValidationError,
    PathStripError,
    IpcError,
    CommandError,
  };
  Kind kind = Kind::CommandError;
  IoFailure io;      // IoError
  std::string text;  // every other kind but PathStripError

  static CoreError sync(std::string t) { return {Kind::SyncError, {}, std::move(t)}; }
  static CoreError workspace(std::string t) { return {Kind::WorkspaceError, {}, std::move(t)}; }
  static CoreError from_io(IoFailure f) { return {Kind::IoError, std::move(f), {}}; }
  static CoreError serialization(std::string t) { return {Kind::SerializationError, {}, std::move(t)}; }
  static CoreError path_validation(std::string t) { return {Kind::PathValidationError, {}, std::move(t)}; }
  static CoreError path_strip() { return {Kind::PathStripError, {}, {}}; }
  static CoreError ipc(std::string t) { return {Kind::IpcError, {}, std::move(t)}; }
  static CoreError command(std::string t) { return {Kind::CommandError, {}, std::move(t)}; }
  // An IoError of kind Other with the text "background task failed".
  static CoreError background_task_failed();

  std::string display() const;
  std::string debug() const;
};

}  // namespace vorn::core
