/*
 * Turns failures into a small set of kinds and renders them as two texts, one for people and one
 * for debugging. An errno value or a std::error_code becomes an IoFailure, and IpcError and
 * CoreError either carry such a failure or a text of their own. Their display and debug methods
 * pick a prefix by kind and hand the inner part to IoFailure or to debug_quote. Whether `code` is
 * zero decides which form an IoFailure takes, so the factories set it with care.
 */
#include "core/error.hpp"

#include <cstdio>
#include <cstring>

namespace vorn::core {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new kind lacks a name.
  return "Other";
}

// Many codes fold into one kind: EACCES and EPERM both become PermissionDenied, and any code not
// listed becomes Other. No errno maps to InvalidData or UnexpectedEof, so those kinds come only
// from a failure built with an explicit kind.
IoKind io_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

IoFailure IoFailure::os(int errno_code) { return IoFailure{errno_code, io_kind_of_errno(errno_code), {}, {}}; }

IoFailure IoFailure::os_at(int errno_code, std::string path) {
  return IoFailure{errno_code, io_kind_of_errno(errno_code), {}, std::move(path)};
}

// Only the generic and system categories hold numbers that can be read as errno. A number from
// another category would be looked up as an unrelated system error, so it is dropped and just the
// message is kept, under kind Other.
IoFailure IoFailure::from(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os(ec.value());
  return custom(IoKind::Other, ec.message());
}

IoFailure IoFailure::custom(IoKind kind, std::string message) { return IoFailure{0, kind, std::move(message), {}}; }

// A system error takes its words from strerror at the time of the call, not from `message`. The
// path is appended to both forms: code 2 with path "a/b" gives "No such file or directory (os
// error 2): a/b".
std::string IoFailure::display() const {
  std::string text =
      code == 0 ? message : std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
  if (!path.empty()) text += ": " + path;
  return text;
}

// The path appears in neither debug form; only display shows it.
std::string IoFailure::debug() const {
  if (code == 0) return "Custom { kind: " + std::string(io_kind_name(kind)) + ", error: " + debug_quote(message) + " }";
  return "Os { code: " + std::to_string(code) + ", kind: " + std::string(io_kind_name(kind)) +
         ", message: " + debug_quote(std::strerror(code)) + " }";
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative, pass the "below 0x20" test and be escaped. As it is they are copied through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string IpcError::display() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + io.display();
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::ProtocolError: return "Protocol error: " + text;
    case Kind::ConnectionError: return "Connection error: " + text;
  }
  return text;
}

std::string IpcError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + io.debug() + ")";
    // The extra Error(...) layer is part of the expected form; the CoreError form below has it
    // too.
    case Kind::Serialization: return "Serialization(Error(" + debug_quote(text) + "))";
    case Kind::ProtocolError: return "ProtocolError(" + debug_quote(text) + ")";
    case Kind::ConnectionError: return "ConnectionError(" + debug_quote(text) + ")";
  }
  return text;
}

// Displays as "IO error: background task failed", and its debug form is IoError(Custom { kind:
// Other, error: "background task failed" }).
CoreError CoreError::background_task_failed() {
  return from_io(IoFailure::custom(IoKind::Other, "background task failed"));
}

std::string CoreError::display() const {
  switch (kind) {
    case Kind::SyncError: return "Sync error: " + text;
    case Kind::WorkspaceError: return "Workspace error: " + text;
    case Kind::IoError: return "IO error: " + io.display();
    case Kind::SerializationError: return "Serialization error: " + text;
    case Kind::PathValidationError: return "Path validation error: " + text;
    // The text is fixed here and in debug, so `text` is ignored for this kind.
    case Kind::PathStripError: return "Path strip error: prefix not found";
    // A channel error is held as ready-made text, not as an IpcError, so its own kind can't be
    // recovered from here.
    case Kind::IpcError: return "IPC error: " + text;
    case Kind::CommandError: return "Command error: " + text;
  }
  return text;
}

std::string CoreError::debug() const {
  switch (kind) {
    case Kind::SyncError: return "SyncError(" + debug_quote(text) + ")";
    case Kind::WorkspaceError: return "WorkspaceError(" + debug_quote(text) + ")";
    case Kind::IoError: return "IoError(" + io.debug() + ")";
    case Kind::SerializationError: return "SerializationError(Error(" + debug_quote(text) + "))";
    case Kind::PathValidationError: return "PathValidationError(" + debug_quote(text) + ")";
    case Kind::PathStripError: return "PathStripError(StripPrefixError(()))";
    case Kind::IpcError: return "IpcError(" + debug_quote(text) + ")";
    case Kind::CommandError: return "CommandError(" + debug_quote(text) + ")";
  }
  return text;
}

}  // namespace vorn::core
