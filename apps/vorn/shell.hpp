#pragma once

// The windowed shell: GtkApplication "io.vorn.app" (one instance per D-Bus session), the window
// "main" with its web view, the page scheme, the bridge between page and program, and the
// built-in commands that need the window.

#include <string>
#include <vector>

namespace vorn::desktop {

// Builds and runs the shell; returns the event loop's exit code. Exits with 101 when the
// generated context cannot be built.
int run(int argc, char** argv);

// Routes GLib, GTK and WebKit messages into the program's log.
void route_glib_logging();

}  // namespace vorn::desktop
