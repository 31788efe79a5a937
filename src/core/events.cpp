/*
 * Shows core events to a person as banners or single lines, or to a program as JSON lines. An
 * event sink receives a name and a payload; the human renderer first logs a masked copy, then
 * picks a form by name and passes the text to console_write, which uses the installed writer or
 * the default one. A small process-wide memory links events together: it merges an update and the
 * creation that follows into one line, and adds device names learnt earlier to connection lines.
 * The writer, that memory and the prompt flag are shared between threads and guarded separately.
 */
#include "core/events.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "crdt/conflict.hpp"
#include "crdt/device.hpp"
#include "util/log.hpp"

namespace vorn::core {

namespace {

// Guards g_writer for replacement and copying only; it is not held while a writer runs.
std::mutex g_writer_mutex;
ConsoleWriter g_writer;

void default_write(ConsoleStream stream, std::string_view text) {
  std::FILE* f = stream == ConsoleStream::Out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  // Standard output may be buffered when it is not a terminal, so without the flush a reader on a
  // pipe could wait for text already written.
  std::fflush(f);
}

// One decimal at the nearest tenth, an exact tie going to the even digit.
std::string one_decimal(double value) {
  const double tenths = std::nearbyint(value * 10.0);  // the default rounding mode is ties-to-even
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", tenths / 10.0);
  return buf;
}

std::string short_id(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// Gives null for a payload that is not an object, a missing member or one of another type, but not
// for an empty string. The pointer refers into the payload, so it must not outlive it.
const std::string* string_member(const util::Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool unsigned_member(const util::Json& payload, const char* key, std::uint64_t& out) {
  auto it = payload.find(key);
  if (it == payload.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  // A non-negative value may be stored as a signed integer, for instance when the payload was
  // built from an int, and is accepted too. Negative numbers and fractions are refused, leaving
  // `out` untouched.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

// The same value with every object's keys in byte order of their names.
nlohmann::json sorted(const util::Json& value) {
  if (value.is_object()) {
    // nlohmann::json keeps object members in a std::map, so inserting them is what sorts them.
    // Array elements keep their order.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = sorted(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  // Must come before the signed test, because is_number_integer is also true for unsigned values
  // and one above the int64 maximum would turn negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

// With the default strict handler, dump throws on a string that is not valid UTF-8; this one
// writes the replacement character instead.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// What the console renderer remembers between events: the files whose arrival it has just
// announced (an arriving file is told as "sync-file-updated" and then "sync-file-created", and is
// one line), and the device names the identity probes learnt, by peer id.
struct RendererMemory {
  static constexpr std::size_t kRecentFiles = 256;
  static constexpr std::size_t kKnownDevices = 1024;
  std::mutex mu;
  std::deque<std::string> recent_updates;
  std::map<std::string, std::string> device_names;

  static std::string file_key(const util::Json& payload, const std::string& path) {
    const std::string* space = string_member(payload, "space_id");
    // The zero byte keeps the two parts apart: without it, space "a" with path "bc" and space "ab"
    // with path "c" would share a key. A missing space counts as empty.
    return (space ? *space : std::string()) + '\0' + path;
  }
  void updated(std::string key) {
    std::lock_guard lock(mu);
    recent_updates.push_back(std::move(key));
    // The 257th waiting update pushes out the oldest. If the creation of that file comes later, it
    // is printed as a line of its own.
    if (recent_updates.size() > kRecentFiles) recent_updates.pop_front();
  }
  // True when the creation completes an update just announced (which is then forgotten).
  bool created_after_update(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = std::find(recent_updates.begin(), recent_updates.end(), key);
    if (it == recent_updates.end()) return false;
    // One entry is removed for each creation, so two updates of the same file can absorb two
    // creations.
    recent_updates.erase(it);
    return true;
  }
  void learn(const util::Json& payload) {
    const std::string* peer = string_member(payload, "peer_id");
    const std::string* device = string_member(payload, "device_name");
    // A name equal to the short id would add nothing but "id (id)" to the line, so it is not
    // stored.
    if (!peer || !device || device->empty() || *device == short_id(*peer)) return;
    std::lock_guard lock(mu);
    // Once 1024 peers are known, new ones are ignored, while a known peer can still change its
    // name.
    if (device_names.size() >= kKnownDevices && !device_names.contains(*peer)) return;
    device_names[*peer] = *device;
  }
  // The short id, and the device name beside it when a probe learnt one.
  std::string peer_text(const std::string& peer) {
    std::lock_guard lock(mu);
    auto it = device_names.find(peer);
    return it == device_names.end() ? short_id(peer) : short_id(peer) + " (" + it->second + ")";
  }
};

RendererMemory& memory() {
  // A local static is constructed on first use, and the language makes that initialisation
  // thread-safe.
  static RendererMemory m;
  return m;
}

// The line for a file that arrived or appeared: a conflict copy is told as a conflict, whose
// copy it holds (this device's, set aside when the peer's version took the name, or another
// device's) and under which name; any other file is "↓ Synced".
std::string synced_line(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // The folder keeps its trailing slash so that the original name can be appended directly:
  // "docs/a.txt" splits into "docs/" and "a.txt". Only the last part is examined for a conflict
  // suffix.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto conflict = crdt::strip_conflict_suffix(name);
  if (!conflict) return "↓ Synced: " + path;
  const std::string original = folder + conflict->first;
  // This device's label is sanitised before the comparison, since the raw label could differ from
  // the form used in a file name.
  const bool ours = conflict->second == crdt::sanitize_device_name(crdt::device_label());
  return "⚠ Conflict: " + original + " was changed on two devices; " +
         (ours ? std::string("this device's copy") : "the copy from " + conflict->second) + " is kept as " + path;
}

const char* const kBar = "╔════════════════════════════════════════╗\n";
const char* const kBottom = "╚════════════════════════════════════════╝\n";

}  // namespace

// An empty writer brings back the default output, because console_write tests the writer before
// calling it.
void set_console_writer(ConsoleWriter writer) {
  std::lock_guard lock(g_writer_mutex);
  g_writer = std::move(writer);
}

namespace {
std::atomic<bool> prompt_active{true};
}  // namespace

void set_prompt_active(bool active) { prompt_active.store(active); }

std::string prompt_line() { return prompt_active.load() ? std::string("vorn> \n") : std::string(); }

void console_write(ConsoleStream stream, std::string_view text) {
  ConsoleWriter writer;
  {
    std::lock_guard lock(g_writer_mutex);
    // The writer is copied under the lock and called after its release, so a writer may itself
    // call console_write or set_console_writer without deadlock. It follows that calls from
    // several threads can overlap, and a replaced writer may still be finishing one.
    writer = g_writer;
  }
  if (writer) {
    writer(stream, text);
  } else {
    default_write(stream, text);
  }
}

// The unit is chosen before rounding, so 1048575 bytes print as "1024.0KB", not "1.0MB". Ties show
// in 1280 bytes, 1.25 and so "1.2KB", and in 1792 bytes, 1.75 and so "1.8KB".
std::string console_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  if (bytes < 1048576) return one_decimal(static_cast<double>(bytes) / 1024.0) + "KB";
  return one_decimal(static_cast<double>(bytes) / 1048576.0) + "MB";
}

void print_core_event(const std::string& name, const util::Json& payload) {
  // The PIN, file contents and CRDT updates never reach the log.
  util::Json logged = payload;
  // Masking works on a copy because the PIN banner below needs the real value. The contains test
  // matters: operator[] would otherwise add the member to payloads that lack it.
  if (logged.is_object()) {
    for (const char* secret : {"pin", "content", "update"}) {
      if (logged.contains(secret)) logged[secret] = "<redacted>";
    }
  }
  log::write_to("vorn_lib::core::events", log::Level::Debug, "CORE", "event_emitted", "event emitted",
                {{"event", name}, {"payload", logged.dump(-1, ' ', false, util::Json::error_handler_t::replace)}});

  // Logging is already done here, so an event that is incomplete or has no console form still
  // leaves a log entry.
  if (name == "sync-pin-verify") {
    const std::string* peer = string_member(payload, "peer_id");
    const std::string* pin = string_member(payload, "pin");
    if (!peer || !pin) return;
    const std::string s = short_id(*peer);
    console_out("\n");
    console_out(kBar);
    console_out("║      PIN Verification Required         ║\n");
    console_out(kBottom);
    console_out("\n");
    console_out("  PIN Code: " + *pin + "\n");
    console_out("\n");
    console_out("  Peer: " + s + "\n");
    console_out("\n");
    console_out("  Type to accept or reject:\n");
    console_out("    pin " + s + " accept\n");
    console_out("    pin " + s + " reject\n");
    console_out("\n");
    console_out(prompt_line());
    return;
  }
  if (name == "sync-space-offer") {
    const std::string* peer = string_member(payload, "peer_id");
    const std::string* space = string_member(payload, "space_name");
    std::uint64_t files = 0;
    std::uint64_t size = 0;
    // All four members are checked before anything is printed, so an incomplete offer never leaves
    // half a banner.
    if (!peer || !space || !unsigned_member(payload, "file_count", files) ||
        !unsigned_member(payload, "total_size", size)) {
      return;
    }
    const std::string s = short_id(*peer);
    const std::string size_text = console_size_text(size);
    console_out("\n");
    console_out(kBar);
    console_out("║         Space Offer Received           ║\n");
    console_out(kBottom);
    console_out("\n");
    console_out("  Peer   : " + s + "\n");
    console_out("  Space  : " + *space + "\n");
    console_out("  Files  : " + std::to_string(files) + "  (" + size_text + ")\n");
    console_out("\n");
    console_out("  Accept into your current space:\n");
    console_out("    offer " + s + " accept\n");
    console_out("\n");
    console_out("  Accept into a specific path:\n");
    console_out("    offer " + s + " accept <path>\n");
    console_out("\n");
    console_out("  Reject:\n");
    console_out("    offer " + s + " reject\n");
    console_out("\n");
    console_out(prompt_line());
    return;
  }
  // Learning happens before the line is chosen. "sync-peer-updated" has no branch below, so it
  // only feeds the memory and prints nothing.
  if (name == "sync-peer-discovered" || name == "sync-peer-updated") memory().learn(payload);
  std::string line;
  if (name == "sync-file-updated" || name == "sync-file-created") {
    const std::string* path = string_member(payload, "relative_path");
    if (!path) return;
    std::string key = RendererMemory::file_key(payload, *path);
    if (name == "sync-file-updated") {
      memory().updated(std::move(key));
    } else if (memory().created_after_update(key)) {
      // The update has already produced the line for this file. A creation without a remembered
      // update falls through and prints one.
      return;
    }
    line = synced_line(*path);
  } else if (name == "sync-peer-connected") {
    const std::string* peer = string_member(payload, "peer_id");
    if (!peer) return;
    line = "✓ Peer connected: " + memory().peer_text(*peer);
  } else if (name == "sync-peer-disconnected") {
    const std::string* peer = string_member(payload, "peer_id");
    if (!peer) return;
    line = "✗ Peer disconnected: " + memory().peer_text(*peer);
  } else if (name == "sync-peer-discovered") {
    const std::string* short_name = string_member(payload, "short_name");
    // Unlike the other events, a discovery without a usable name is still announced, as "unknown".
    line = "◉ Peer discovered: " + (short_name ? *short_name : std::string("unknown"));
  } else {
    return;
  }
  console_out("\n" + line + "\n" + prompt_line());
}

std::string event_json_line(const std::string& name, const util::Json& payload) {
  nlohmann::json line = nlohmann::json::object();
  line["event"] = name;
  line["payload"] = sorted(payload);
  // Indent -1 selects the compact form, and line feeds inside strings are escaped, so an event
  // cannot spread over several lines.
  return line.dump(-1, ' ', false, kReplace);
}

void emit_event_json_line(const std::string& name, const util::Json& payload) {
  // The text and its line feed go to the writer in one call, so it receives the whole line as one
  // piece.
  console_out(event_json_line(name, payload) + "\n");
}

events::EventSink console_event_sink() { return print_core_event; }
events::EventSink json_event_sink() { return emit_event_json_line; }
events::EventSink null_event_sink() {
  // A callable that does nothing, rather than an empty function, which would throw when called.
  return [](const std::string&, const util::Json&) {};
}

}  // namespace vorn::core
