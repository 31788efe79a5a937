/*
 * Turns what was typed into requests for the core along two routes. A command-line command goes
 * straight through to_command_request, while a prompt line is cut by split_words, matched by
 * parse_repl_words into a ReplCommand and then converted by repl_command_to_request. Both
 * converters visit a variant and share the helpers for text and extension actions, so those behave
 * alike on either route. No state is kept between calls. Callers must first take out the commands
 * they handle locally, because converting one of those aborts the process.
 */
#include "commands.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn::cli {

namespace {

using Req = core::CommandRequest;

// Being noreturn lets the visitor lambdas that call it promise a Req without returning one. The
// flush comes first because abort() need not write out buffered streams.
[[noreturn]] void unreachable(const char* what) {
  std::fprintf(stderr, "internal error: entered unreachable code: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

const char* const kExtLocal = "Ext store actions are handled locally and should not be converted to CommandRequest";
const char* const kExternalLocal = "External is handled locally and should not be converted to CommandRequest";

// Merges the lambdas' call operators into one overload set, so std::visit picks the lambda by the
// alternative's type. With no catch-all lambda in the sets below, a new alternative without a
// handler fails to compile. The explicit Req return types are needed too: std::visit requires the
// same result type from each handler.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Render asks for the file's contents instead of opening an app. The other kinds both launch
// "text" with the path, so the request itself does not tell Read from Edit.
Req text_request(const TextAction& a) {
  if (a.kind == TextAction::Kind::Render) return Req::ReadFile{a.path};
  return Req::LaunchCoreApp{"text", a.path};
}

// InstallFile is the one extension action that has a request here; a List or Search, for example,
// ends in the abort. Both converters rely on this check.
Req install_file(const ExtAction& a) {
  if (const auto* f = std::get_if<ExtAction::InstallFile>(&a.value)) return Req::InstallExtension{f->path};
  unreachable(kExtLocal);
}

}  // namespace

// Precondition: the command is not Repl, Serve, Agent, Mcp, External or an Ext action other than
// InstallFile, since those abort.
Req to_command_request(const CliCommand& command) {
  using C = CliCommand;
  return std::visit(Overload{
                        [](const C::Ls& c) -> Req { return Req::ListDirectory{c.path}; },
                        [](const C::Cat& c) -> Req { return Req::ReadFile{c.file}; },
                        [](const C::Spaces&) -> Req { return Req::ListSpaces{}; },
                        [](const C::Create& c) -> Req {
                          return Req::CreateSpace{c.name, c.path};
                        },
                        [](const C::Status&) -> Req { return Req::GetSyncStatus{}; },
                        [](const C::Perf&) -> Req { return Req::GetPerfStats{}; },
                        [](const C::Stop&) -> Req { return Req::StopSync{}; },
                        [](const C::Discover&) -> Req { return Req::DiscoverPeers{}; },
                        [](const C::Peers&) -> Req { return Req::GetConnectedPeers{}; },
                        [](const C::Connect& c) -> Req { return Req::ConnectToPeer{c.peer_id}; },
                        [](const C::Revoke& c) -> Req { return Req::RevokeTrustedPeer{c.peer_id}; },
                        [](const C::Disconnect& c) -> Req { return Req::DisconnectPeer{c.peer_id}; },
                        [](const C::Pin& c) -> Req {
                          // An action word that answer_word cannot read counts as false, so it is
                          // sent as a refusal and never as an acceptance. The offer below follows
                          // the same rule.
                          return Req::RespondToPin{c.peer_id, answer_word(c.action).value_or(false)};
                        },
                        [](const C::Offer& c) -> Req {
                          return Req::RespondToSpaceOffer{c.peer_id, answer_word(c.action).value_or(false), c.path};
                        },
                        [](const C::Doctor&) -> Req { return Req::FingerprintSpace{}; },
                        [](const C::Folder& c) -> Req {
                          if (const auto* r = std::get_if<FolderAction::Rename>(&c.action.value)) {
                            return Req::RenameFolder{r->old_path, r->new_path};
                          }
                          // Reached when the action is not a Rename. std::get throws
                          // std::bad_variant_access if it is not a Delete either, so another
                          // folder action would need its own branch above.
                          return Req::DeleteFolder{std::get<FolderAction::Delete>(c.action.value).path};
                        },
                        [](const C::Trash& c) -> Req {
                          // The trash action is a variant of its own, hence a second visit inside
                          // the first. Empty passes its yes flag on in the request; nothing is
                          // checked here.
                          return std::visit(
                              Overload{[](const TrashAction::List&) -> Req { return Req::TrashList{}; },
                                       [](const TrashAction::Restore& a) -> Req { return Req::TrashRestore{a.id}; },
                                       [](const TrashAction::Purge& a) -> Req { return Req::TrashPurge{a.id}; },
                                       [](const TrashAction::Empty& a) -> Req { return Req::TrashEmpty{a.yes}; }},
                              c.action.value);
                        },
                        [](const C::Repl&) -> Req { unreachable("Repl is handled before to_command_request()"); },
                        [](const C::Serve&) -> Req { unreachable("Serve is handled before to_command_request()"); },
                        [](const C::Text& c) -> Req { return text_request(c.action); },
                        [](const C::Ms& c) -> Req {
                          return Req::LaunchCoreApp{"ms", c.path};
                        },
                        [](const C::Htmlviewer& c) -> Req {
                          return Req::LaunchCoreApp{"htmlviewer", c.path};
                        },
                        [](const C::Folderbrowser& c) -> Req {
                          return Req::LaunchCoreApp{"folderbrowser", c.path};
                        },
                        [](const C::Ext& c) -> Req { return install_file(c.action); },
                        [](const C::Agent&) -> Req {
                          unreachable("Agent is handled locally and should not be converted to CommandRequest");
                        },
                        [](const C::Mcp&) -> Req {
                          unreachable("Mcp is handled locally and should not be converted to CommandRequest");
                        },
                        [](const C::External&) -> Req { unreachable(kExternalLocal); },
                    },
                    command.value);
}

namespace {

// The pin and offer rows: "pin <peer-id> accept|reject", "offer <peer-id> accept [path]" and
// "offer <peer-id> reject"; any other line of theirs is a usage answer, not an extension run.
ReplCommand answer_row(const std::vector<std::string>& w) {
  using R = ReplCommand;
  // Reads w[0] unchecked: the caller must pass at least one word, already known to be "pin" or
  // "offer".
  const bool pin = w[0] == "pin";
  const std::string usage =
      pin ? "Usage: pin <peer-id> accept|reject" : "Usage: offer <peer-id> accept [path] | offer <peer-id> reject";
  // This length test must stay ahead of the read of w[2] below.
  if (w.size() < 3) return {R::Usage{usage}};
  const std::optional<bool> answer = answer_word(w[2]);
  // The refusal names the word that was not understood, and the usage follows on a new line.
  if (!answer) return {R::Usage{answer_word_refusal(w[0], w[2]) + "\n" + usage}};
  if (pin && w.size() == 3) return {R::Pin{w[1], *answer}};
  if (!pin && w.size() == 3) return {R::Offer{w[1], *answer, std::nullopt}};
  // A path is taken only with an acceptance: "offer p1 accept docs" gives Offer{"p1", true,
  // "docs"}, while "offer p1 reject docs" and "pin p1 accept docs" fall through to the usage text.
  if (!pin && w.size() == 4 && *answer) return {R::Offer{w[1], true, w[3]}};
  return {R::Usage{usage}};
}

}  // namespace

// Splits on runs of whitespace and never yields an empty word: "  ls\t src\n" gives "ls" and
// "src", and a blank line gives an empty vector. Quotes and backslashes have no special meaning,
// so a path with a space in it becomes several words.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last word has no separator after it when the line ends without whitespace.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Rows match on the exact word count as well as the words, and a line that fits none becomes an
// External. "cat a b" is therefore not an error here but External{"cat", {"a", "b"}}.
ReplCommand parse_repl_words(const std::vector<std::string>& w) {
  using R = ReplCommand;
  const std::size_t n = w.size();
  // The count is compared first, so w[0] is not read when there are no words.
  auto is = [&](std::size_t count, const char* first) { return n == count && w[0] == first; };
  if (is(1, "ls")) return {R::Ls{}};
  if (is(2, "ls")) return {R::Ls{w[1]}};
  if (is(2, "cat")) return {R::Cat{w[1]}};
  if (is(1, "spaces")) return {R::Spaces{}};
  if (is(2, "create")) return {R::Create{w[1], std::nullopt}};
  if (is(3, "create")) return {R::Create{w[1], w[2]}};
  if (is(1, "status")) return {R::Status{}};
  if (is(2, "status") && w[1] == "--perf") return {R::Perf{}};
  if (is(1, "stop")) return {R::Stop{}};
  if (is(1, "discover")) return {R::Discover{}};
  if (is(1, "peers")) return {R::Peers{}};
  if (is(2, "connect")) return {R::Connect{w[1]}};
  if (is(2, "revoke")) return {R::Revoke{w[1]}};
  if (is(2, "disconnect")) return {R::Disconnect{w[1]}};
  // Takes these two words at whatever length, which keeps a malformed line from reaching the
  // External fallback.
  if (n > 0 && (w[0] == "pin" || w[0] == "offer")) return answer_row(w);
  if (is(3, "text") && (w[1] == "read" || w[1] == "edit" || w[1] == "render")) {
    // The last arm can assume "render" because the condition above admits just three words; a
    // fourth kind must be added in both places.
    const auto kind = w[1] == "read"   ? TextAction::Kind::Read
                      : w[1] == "edit" ? TextAction::Kind::Edit
                                       : TextAction::Kind::Render;
    return {R::Text{TextAction{kind, w[2]}}};
  }
  // A form not listed inside, such as "ext info" without an id, leaves this block and ends as
  // External{"ext", {"info"}}.
  if (n >= 2 && w[0] == "ext") {
    const std::string& a = w[1];
    if (n == 2 && a == "list") return {R::Ext{{ExtAction::List{}}}};
    if (n == 2 && a == "search") return {R::Ext{{ExtAction::Search{}}}};
    if (n == 3 && a == "search") return {R::Ext{{ExtAction::Search{w[2]}}}};
    if (n == 3 && a == "info") return {R::Ext{{ExtAction::Info{w[2]}}}};
    if (n == 3 && a == "install") return {R::Ext{{ExtAction::Install{w[2]}}}};
    if (n == 2 && a == "update") return {R::Ext{{ExtAction::Update{}}}};
    if (n == 3 && a == "update") return {R::Ext{{ExtAction::Update{w[2]}}}};
    if (n == 3 && a == "install-file") return {R::Ext{{ExtAction::InstallFile{w[2]}}}};
  }
  if (is(2, "use")) return {R::Use{w[1]}};
  // Only the bare word gets the usage text; "use a b" goes on to the fallback.
  if (is(1, "use")) return {R::Usage{"Usage: use <space-path>"}};
  if (is(1, "help")) return {R::Help{}};
  if (is(1, "quit") || is(1, "exit")) return {R::Quit{}};
  // The first word becomes the id and the rest its arguments, in order. With no words the id is
  // empty.
  R::External external;
  external.ext_id = n > 0 ? w[0] : std::string();
  for (std::size_t i = 1; i < n; ++i) external.args.push_back(w[i]);
  return {std::move(external)};
}

// Precondition: the command is not Help, Quit, Usage, External or an Ext action other than
// InstallFile, since those abort.
Req repl_command_to_request(const ReplCommand& command) {
  using R = ReplCommand;
  return std::visit(
      Overload{
          [](const R::Ls& c) -> Req { return Req::ListDirectory{c.path}; },
          [](const R::Cat& c) -> Req { return Req::ReadFile{c.path}; },
          [](const R::Spaces&) -> Req { return Req::ListSpaces{}; },
          [](const R::Create& c) -> Req {
            return Req::CreateSpace{c.name, c.path};
          },
          [](const R::Stop&) -> Req { return Req::StopSync{}; },
          [](const R::Status&) -> Req { return Req::GetSyncStatus{}; },
          [](const R::Perf&) -> Req { return Req::GetPerfStats{}; },
          [](const R::Discover&) -> Req { return Req::DiscoverPeers{}; },
          [](const R::Peers&) -> Req { return Req::GetConnectedPeers{}; },
          [](const R::Connect& c) -> Req { return Req::ConnectToPeer{c.peer_id}; },
          [](const R::Revoke& c) -> Req { return Req::RevokeTrustedPeer{c.peer_id}; },
          [](const R::Disconnect& c) -> Req { return Req::DisconnectPeer{c.peer_id}; },
          [](const R::Pin& c) -> Req {
            // The answer is already a bool, as answer_row turned unreadable words into a Usage, so
            // no default is needed as in to_command_request.
            return Req::RespondToPin{c.peer_id, c.accepted};
          },
          [](const R::Offer& c) -> Req {
            return Req::RespondToSpaceOffer{c.peer_id, c.accepted, c.path};
          },
          [](const R::Help&) -> Req { unreachable("Local commands should not be converted to CommandRequest"); },
          [](const R::Quit&) -> Req { unreachable("Local commands should not be converted to CommandRequest"); },
          [](const R::Ext& c) -> Req { return install_file(c.action); },
          [](const R::External&) -> Req { unreachable(kExternalLocal); },
          [](const R::Text& c) -> Req { return text_request(c.action); },
          [](const R::Use& c) -> Req { return Req::SetCurrentSpace{c.path}; },
          [](const R::Usage&) -> Req { unreachable("Usage lines are answered by the prompt itself"); },
      },
      command.value);
}

}  // namespace vorn::cli
