// Where the console hands `ext` actions and extension command lines to the extension code. This
// build has no extension host: store actions and extension runs are refused; installing from a
// package file goes to the executor like every other request.

#include "console.hpp"
#include "output.hpp"

namespace vorn::cli {

asio::awaitable<std::expected<void, std::string>> ext_command(const ExtAction& action,
                                                              std::shared_ptr<core::CommandTransport> transport,
                                                              std::optional<OutputFormat> output) {
  const auto* file = std::get_if<ExtAction::InstallFile>(&action.value);
  if (!file) co_return std::unexpected(std::string("the extension store is not available in this build yet"));
  core::CommandRequest request = core::CommandRequest::InstallExtension{file->path};
  auto result = co_await transport->execute(std::move(request));
  if (!result) co_return std::unexpected(result.error().display());
  if (const auto* e = std::get_if<core::CommandResponse::Error>(&result->value)) co_return std::unexpected(e->message);
  print_response(*result, output);
  co_return std::expected<void, std::string>{};
}

std::expected<std::string, std::string> execute_extension(const std::string& ext_id, const std::vector<std::string>&) {
  return std::unexpected("'" + ext_id + "' is not a vorn command, and extensions are not available in this build yet");
}

}  // namespace vorn::cli
