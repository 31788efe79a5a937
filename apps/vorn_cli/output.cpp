/*
 * Builds the console text for command outcomes and picks the stream it goes to. A response passes
 * through one visitor that returns a finished string, which is then written to standard error for
 * an Error and to standard output otherwise; in JSON mode the serialized response goes to standard
 * output whatever it holds. Error lines and skill texts have the same pair of forms. The PIN hook
 * wraps an event sink, so the box is written as a side effect of the event passing through.
 */
#include "output.hpp"

#include <cmath>
#include <cstdio>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "util/json.hpp"

namespace vorn::cli {

namespace {

// Rounds before printing, so that ties are settled on the scaled value: 1280 bytes are 1.25K,
// scaled to 12.5, rounded to 12 and printed as "1.2". The scale knows two cases only, 10 for one
// decimal and 100 for whatever else is passed, so a third precision needs a scale of its own.
std::string fixed(double value, int decimals) {
  const double scale = decimals == 1 ? 10.0 : 100.0;
  const double rounded = std::nearbyint(value * scale);  // ties to even in the default rounding mode
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded / scale);
  return buf;
}

// Merges the lambdas into one callable whose overloads std::visit selects by type. A response
// alternative that no lambda accepts stops the build, so a new one cannot go without a text.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

using Resp = core::CommandResponse;

}  // namespace

// The unit is chosen from the exact count, before rounding: 1536 gives "1.5K", and 1048575 is
// still below the M limit and gives "1024.0K". G is the largest unit, so bigger sizes just grow in
// digits.
std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + "B";
  const double d = static_cast<double>(n);
  if (n < 1048576ULL) return fixed(d / 1024.0, 1) + "K";
  if (n < 1073741824ULL) return fixed(d / 1048576.0, 1) + "M";
  return fixed(d / 1073741824.0, 1) + "G";
}

std::string two_decimals(double value) { return fixed(value, 2); }

// Each branch returns text that already ends in a newline, the empty-list sentences included, so
// callers write the result as it is.
std::string response_text(const Resp& response) {
  return std::visit(
      Overload{
          [](const Resp::FileContent& r) { return r.content + "\n"; },
          [](const Resp::Success& r) { return r.message + "\n"; },
          [](const Resp::WasmExecutionResult& r) { return r.result + "\n"; },
          [](const Resp::DirectoryListing& r) {
            if (r.entries.empty()) return std::string("(empty)\n");
            std::string out;
            for (const auto& e : r.entries) {
              out += "  " + e.name;
              if (e.is_directory) out += "/";
              // The size is optional; an entry without one shows its name alone.
              if (e.size) out += "  " + format_byte_size(*e.size);
              out += "\n";
            }
            return out;
          },
          [](const Resp::SpacesList& r) {
            if (r.spaces.empty()) return std::string("No spaces registered.\n");
            std::string out;
            for (const auto& s : r.spaces) out += "  [" + s.id + "]  " + s.name + "  —  " + s.path + "\n";
            return out;
          },
          [](const Resp::SpaceCreated& r) { return "Space created — id: " + r.space_id + "\n"; },
          [](const Resp::SyncStatus& r) {
            return "Status : " + r.status + "\nPeers  : " + std::to_string(r.peers) + "\n";
          },
          [](const Resp::PeersList& r) {
            if (r.peers.empty()) return std::string("No connected peers.\n");
            std::string out;
            for (const auto& p : r.peers) out += "  " + p.name + " — " + p.id + "\n";
            return out;
          },
          [](const Resp::DiscoveredPeersList& r) {
            if (r.peers.empty()) return std::string("No peers discovered yet.\n");
            std::string out;
            for (const auto& p : r.peers) {
              out += "  " + p.short_name + " (" + p.device_name.value_or("unknown") + ")  —  " + p.peer_id + "\n";
            }
            return out;
          },
          [](const Resp::PerfStats& r) {
            return "CRDT apply_remote  : " + std::to_string(r.crdt_apply_count) + " ops  avg " +
                   two_decimals(r.crdt_apply_avg_ms) +
                   " ms\nCRDT encode_update : " + std::to_string(r.crdt_encode_count) + " ops  avg " +
                   two_decimals(r.crdt_encode_avg_ms) + " ms\n";
          },
          [](const Resp::TrashEntries& r) {
            if (r.entries.empty()) return std::string("The trash is empty.\n");
            std::string out;
            for (const auto& row : r.entries) {
              // Unreadable rows are dealt with first, because the std::get further down throws on
              // a row that holds another type.
              if (const auto* u = std::get_if<core::UnreadableRow>(&row)) {
                out += "  " + u->id + "  (its record cannot be read; kept)\n";
                continue;
              }
              const auto& t = std::get<core::TrashRecord>(row);
              out += "  " + t.id + "  " + t.original;
              if (t.kind == core::TrashKind::Folder) out += "/";
              out += "  (" + format_byte_size(t.size) + ", " + std::string(core::trash_cause_text(t.cause));
              // The label wins over the peer id. The outer test makes sure that one of the two is
              // set before either is dereferenced.
              if (t.by && (t.by->label || t.by->peer)) out += " by " + (t.by->label ? *t.by->label : *t.by->peer);
              out += ")\n";
            }
            return out;
          },
          [](const Resp::Error& r) { return "Error: " + r.message + "\n"; },
      },
      response.value);
}

void render_response_text(const Resp& response) {
  const std::string text = response_text(response);
  if (std::holds_alternative<Resp::Error>(response.value)) {
    core::console_err(text);
  } else {
    core::console_out(text);
  }
}

void print_response(const Resp& response, std::optional<OutputFormat> output) {
  // The JSON branch does not look for Error: a failed command also answers on standard output,
  // where a reader of JSON expects its line.
  if (!is_json(output)) {
    render_response_text(response);
    return;
  }
  std::string buffer;
  buffer.reserve(128);
  core::command_response_to_json(response, buffer);
  core::console_out(buffer + "\n");
}

// Returns the object without a line end; print_error_line adds it. The literals hold no quotes
// around the message, since append_json_string writes the whole string token.
std::string error_json_line(std::string_view message) {
  std::string out = "{\"error\":";
  util::append_json_string(out, message);
  out += "}";
  return out;
}

void print_error_line(std::string_view message, std::optional<OutputFormat> output) {
  if (is_json(output)) {
    core::console_out(error_json_line(message) + "\n");
  } else {
    core::console_err("Error: " + std::string(message) + "\n");
  }
}

void print_skill_text(std::string_view command, std::string_view markdown, std::optional<OutputFormat> output) {
  if (is_json(output)) {
    std::string out = "{\n  \"command\": ";
    util::append_json_string(out, command);
    out += ",\n  \"skill_markdown\": ";
    util::append_json_string(out, markdown);
    out += "\n}\n";
    core::console_out(out);
  } else {
    core::console_out(std::string(markdown) + "\n");
  }
}

// The leading newline moves the box off a line that may already show the prompt, and the text
// closes with the prompt line for the answer to be typed on.
std::string pin_box_text(std::string_view pin, std::string_view peer_id) {
  return "\n[ACTION REQUIRED] Peer wants to connect!\nPIN Code: " + std::string(pin) + "\nType 'pin " +
         std::string(peer_id) + " accept' (or 'reject') to respond.\n" + core::prompt_line();
}

events::EventSink pin_prompt_hook(events::EventSink inner, bool box_on_stderr) {
  return [inner = std::move(inner), box_on_stderr](const std::string& name, const util::Json& payload) {
    if (name == "sync-pin-verify" && payload.is_object()) {
      // Both members must be present and be strings. A payload that fails this draws no box and
      // still reaches the inner sink.
      auto pin = payload.find("pin");
      auto peer = payload.find("peer_id");
      if (pin != payload.end() && peer != payload.end() && pin->is_string() && peer->is_string()) {
        const std::string box = pin_box_text(pin->get<std::string>(), peer->get<std::string>());
        core::console_write(box_on_stderr ? core::ConsoleStream::Err : core::ConsoleStream::Out, box);
        // The console sink would draw a PIN box of its own: one box is enough. A JSON sink
        // still gets the event for its line.
        if (!box_on_stderr) return;
      }
    }
    // The inner sink may be empty; calling an empty std::function would throw.
    if (inner) inner(name, payload);
  };
}

}  // namespace vorn::cli
