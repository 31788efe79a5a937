#pragma once

// The shell's built-in commands ("plugin:<plugin>|<command>"): the access check first, then the
// command. The ones that need no window live here (application, path, command line, whole-file
// file-system commands, the opener's scope); the windowed shell adds window, dialog, event,
// opener and process commands through `register_plugin_command`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "acl.hpp"
#include "app.hpp"
#include "dispatch.hpp"

namespace vorn::desktop {

using PluginCommand = std::function<CommandResult(App&, const util::Json& args)>;

class PluginHost {
 public:
  explicit PluginHost(std::shared_ptr<FsScope> scope);
  // Replaces any earlier command of that key.
  void add(std::string key, PluginCommand command);
  // Runs a "plugin:" call after the access check. Granted keys without a command answer
  // "<key> is not available in this build".
  CommandResult call(App& app, std::string_view key, const util::Json& args, const Caller& caller) const;
  FsScope& scope() { return *scope_; }

 private:
  std::shared_ptr<FsScope> scope_;
  std::unordered_map<std::string, PluginCommand> commands_;
};

// The application, path, command-line and file-system commands. `matches` answers cli_matches.
void add_windowless_plugins(PluginHost& host);

}  // namespace vorn::desktop
