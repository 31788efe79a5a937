#pragma once

// Core events for a person at a console or a program reading standard output: the console
// renderer (PIN and space-offer banners, one line for peer and sync events, each followed by the
// prompt "vorn> "), the JSON-lines sink and the sink that drops everything. All text goes through
// one process-wide writer, so that a program with a line editor can clear and redraw the line
// being typed around it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "events/sink.hpp"
#include "util/json.hpp"

namespace vorn::core {

enum class ConsoleStream { Out, Err };

// Writes one piece of text in one call. The default writes to the stream and flushes it.
using ConsoleWriter = std::function<void(ConsoleStream, std::string_view)>;
void set_console_writer(ConsoleWriter writer);
void console_write(ConsoleStream stream, std::string_view text);
inline void console_out(std::string_view text) { console_write(ConsoleStream::Out, text); }
inline void console_err(std::string_view text) { console_write(ConsoleStream::Err, text); }

// Whether an interactive prompt may be reading lines in this process (the default). Text printed
// between two lines of the prompt ends with a fresh "vorn> " only then; the console program turns
// it off outside its prompt (a daemon or a one-shot command has no prompt to redraw).
void set_prompt_active(bool active);
// "vorn> \n" while a prompt is active, else nothing.
std::string prompt_line();

// "512B", "1.5KB", "2.0MB" (one decimal, ties to even; MB from 1 MiB up, without a GB step).
std::string console_size_text(std::uint64_t bytes);

// The human renderer: logs "event emitted" (with "pin" redacted) and prints the banner or line.
void print_core_event(const std::string& name, const util::Json& payload);
// One JSON line {"event":…,"payload":…} with object keys in byte order at every level.
void emit_event_json_line(const std::string& name, const util::Json& payload);
// The event as that JSON line's text, without the line feed.
std::string event_json_line(const std::string& name, const util::Json& payload);

events::EventSink console_event_sink();
events::EventSink json_event_sink();
events::EventSink null_event_sink();

}  // namespace vorn::core
