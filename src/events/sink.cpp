#include "events/sink.hpp"

#include <exception>

namespace vorn::events {

void emit_sync_event(const EventSink& sink, const std::string& name, const util::Json& payload) {
  if (!sink) return;
  try {
    sink(name, payload);
  } catch (const std::exception&) {
    // A sink that cannot take the event loses it; the sync goes on.
  }
}

}  // namespace vorn::events
