#pragma once

// Events for the front-end: the sink that carries them (an event name and a JSON value) and the
// one way the backend sends through it.

#include <functional>
#include <string>

#include "util/json.hpp"

namespace vorn::events {

// Front-end events: a name and a JSON value.
using EventSink = std::function<void(const std::string& name, const util::Json& payload)>;

// Hands the event to the sink; nothing happens without a sink, and an event the sink cannot take
// is lost without a report.
void emit_sync_event(const EventSink& sink, const std::string& name, const util::Json& payload);

}  // namespace vorn::events
