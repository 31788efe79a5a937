// The command line and the prompt's words, down to the command request.

#include <gtest/gtest.h>

#include "cli.hpp"
#include "commands.hpp"
#include "core/codec.hpp"

using namespace vorn;
using namespace vorn::cli;

namespace {

// Checks the two ways in which words become a command request: a command line through
// parse_command_line, and a prompt line through split_words and parse_repl_words. Both end in
// core::command_request_json, so most table rows compare request JSON and need no knowledge of the
// command types. A refused command line yields no Cli, only a status and a message on the error
// stream. A prompt line that fits no row turns into an extension run or a usage answer instead.
std::optional<Cli> parse(std::vector<std::string> args, std::optional<std::string> env = std::nullopt,
                         int* status = nullptr) {
  ParseOutcome out = parse_command_line(args, env);
  if (status) *status = out.exit_code;
  return out.cli;
}

std::string request_json(std::vector<std::string> args) {
  auto cli = parse(std::move(args));
  // Covers both a refused line and an accepted one without a command, so a failed parse appears as
  // a text mismatch instead of reading an empty optional.
  if (!cli || !cli->command) return "<no command>";
  return core::command_request_json(to_command_request(*cli->command));
}

TEST(CommandLine, CommandsBecomeTheirRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string json;
  };
  // A request without fields prints as a bare JSON string, the others as an object with one key.
  // Answers match in any letter case and become a bool. Options such as --compare and -o leave no
  // trace in the request, and text read and text edit share one request while text render is a
  // plain file read.
  const Case cases[] = {
      {{"ls"}, R"({"ListDirectory":{"path":null}})"},
      {{"ls", "sub dir"}, R"({"ListDirectory":{"path":"sub dir"}})"},
      {{"cat", "a.txt"}, R"({"ReadFile":{"path":"a.txt"}})"},
      {{"create", "notes", "--path", "/tmp/n"}, R"({"CreateSpace":{"name":"notes","path":"/tmp/n"}})"},
      {{"pin", "abc", "Accept"}, R"({"RespondToPin":{"peer_id":"abc","accepted":true}})"},
      {{"pin", "abc", "ACCEPT"}, R"({"RespondToPin":{"peer_id":"abc","accepted":true}})"},
      {{"pin", "abc", "Reject"}, R"({"RespondToPin":{"peer_id":"abc","accepted":false}})"},
      {{"offer", "abc", "REJECT"}, R"({"RespondToSpaceOffer":{"peer_id":"abc","accepted":false,"target_path":null}})"},
      {{"offer", "abc", "accept"}, R"({"RespondToSpaceOffer":{"peer_id":"abc","accepted":true,"target_path":null}})"},
      {{"offer", "abc", "accept", "rel/p"},
       R"({"RespondToSpaceOffer":{"peer_id":"abc","accepted":true,"target_path":"rel/p"}})"},
      {{"doctor", "--compare", "other.txt"}, R"("FingerprintSpace")"},
      {{"folder", "rename", "a", "b"}, R"({"RenameFolder":{"old_relative_path":"a","new_relative_path":"b"}})"},
      {{"trash", "empty"}, R"({"TrashEmpty":{"confirmed":false}})"},
      {{"trash", "empty", "--yes"}, R"({"TrashEmpty":{"confirmed":true}})"},
      {{"text", "read", "x.md"}, R"({"LaunchCoreApp":{"app":"text","path":"x.md"}})"},
      {{"text", "edit", "x.md"}, R"({"LaunchCoreApp":{"app":"text","path":"x.md"}})"},
      {{"text", "render", "x.md"}, R"({"ReadFile":{"path":"x.md"}})"},
      {{"ms", "s.jsonl"}, R"({"LaunchCoreApp":{"app":"ms","path":"s.jsonl"}})"},
      {{"ext", "install-file", "p.vne"}, R"({"InstallExtension":{"archive_path":"p.vne"}})"},
      {{"status", "-o", "json"}, R"("GetSyncStatus")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(request_json(c.args), c.json);
  }
}

TEST(CommandLine, GlobalOptionsAnywhereAndTheRelayAddress) {
  // The same two options stand before and after the subcommand, with long and short spellings
  // swapped, and must have the same effect.
  auto before = parse({"-o", "json", "--space", "./s", "status"});
  auto after = parse({"status", "-s", "./s", "--output", "json"});
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(is_json(before->output) && is_json(after->output));
  EXPECT_EQ(before->space, "./s");
  EXPECT_EQ(after->space, "./s");
  // A global option is still recognised behind a nested subcommand.
  auto deep = parse({"trash", "list", "-o", "md"});
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->output, OutputFormat::Md);

  // Precedence in three steps: the option beats the environment value, which beats the built-in
  // default.
  EXPECT_EQ(parse({"status"})->relay_url, "http://127.0.0.1:3210");
  EXPECT_EQ(parse({"status"}, "http://relay:1")->relay_url, "http://relay:1");
  EXPECT_EQ(parse({"--relay-url", "http://mine:2", "status"}, "http://relay:1")->relay_url, "http://mine:2");
}

TEST(CommandLine, CatchAllAndBareForms) {
  // No words at all is a successful parse with an empty command, unlike a refusal, which returns
  // no Cli.
  auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->command);
  EXPECT_TRUE(parse({"repl"})->command->is<CliCommand::Repl>());

  // An unknown first word starts an extension run and everything after it belongs to the
  // extension. So --output json stays among the words and the global output option remains unset.
  auto ext = parse({"sheets", "sum", "--output", "json"});
  ASSERT_TRUE(ext && ext->command);
  const auto& words = std::get<CliCommand::External>(ext->command->value).words;
  EXPECT_EQ(words, (std::vector<std::string>{"sheets", "sum", "--output", "json"}));
  EXPECT_FALSE(ext->output);
  EXPECT_TRUE(parse({"mcp"})->command->is<CliCommand::Mcp>());

  auto search = parse({"ext", "search"});
  EXPECT_FALSE(std::get<ExtAction::Search>(std::get<CliCommand::Ext>(search->command->value).action.value).query);
}

TEST(CommandLine, RefusalsHelpAndVersionEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is a refusal and 0 is help or version; no Cli comes back in either case, so the
  // status alone tells them apart. Format names are case-sensitive, hence JSON is refused, and
  // accepted does not pass for accept.
  const Case cases[] = {
      {{"-o", "JSON", "status"}, 2},
      {{"status", "extra"}, 2},
      {{"ext", "info"}, 2},
      {{"folder", "bogus"}, 2},
      {{"folder"}, 2},
      {{"--bogus"}, 2},
      {{"cat"}, 2},
      {{"pin", "abc", "accepted"}, 2},
      {{"pin", "abc", "123456"}, 2},
      {{"offer", "abc", "yes"}, 2},
      {{"--help"}, 0},
      {{"ls", "--help"}, 0},
      {{"-V"}, 0},
      {{"help"}, 0},
      {{"trash", "help"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Messages are printed during parsing, so both streams are captured around it. Each capture
    // has to be fetched before the next row, because googletest allows one at a time per stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = -1;
    EXPECT_FALSE(parse(c.args, std::nullopt, &status));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    // The message must quote the rejected word, which is the third one in these rows. A new pin or
    // offer row needs at least three words, or the index below runs past the end.
    if (c.args.front() == "pin" || c.args.front() == "offer") {
      EXPECT_NE(err.find("'" + c.args[2] + "'"), std::string::npos) << err;
      EXPECT_NE(err.find("answer 'accept' or 'reject'"), std::string::npos) << err;
    }
    if (c.args.front() == "-V") {
      EXPECT_EQ(out, "vorn 0.94.21\n");
    }
  }
}

TEST(PromptWords, TableRowsAndTheirFallThrough) {
  struct Case {
    std::string line;
    std::string json;  // the request, "ext:<id> <args>" for an extension run, "usage:<text>" for a usage answer
  };
  // A row matches only with fitting words: ls alone lists, while ls a b falls through to an
  // extension called ls. A malformed pin or offer does not fall through but answers with its
  // usage, preceded by the reason when the answer word is wrong.
  const Case cases[] = {
      {"ls", R"({"ListDirectory":{"path":null}})"},
      {"status --perf", R"("GetPerfStats")"},
      {"status --other", "ext:status --other"},
      {"pin abc accept", R"({"RespondToPin":{"peer_id":"abc","accepted":true}})"},
      {"pin abc reject", R"({"RespondToPin":{"peer_id":"abc","accepted":false}})"},
      {"pin abc ACCEPT", R"({"RespondToPin":{"peer_id":"abc","accepted":true}})"},
      {"pin abc maybe",
       "usage:invalid answer 'maybe' for 'pin': answer 'accept' or 'reject'\n"
       "Usage: pin <peer-id> accept|reject"},
      {"pin abc", "usage:Usage: pin <peer-id> accept|reject"},
      {"offer abc Reject", R"({"RespondToSpaceOffer":{"peer_id":"abc","accepted":false,"target_path":null}})"},
      {"offer abc accept ./into",
       R"({"RespondToSpaceOffer":{"peer_id":"abc","accepted":true,"target_path":"./into"}})"},
      {"offer abc reject ./into", "usage:Usage: offer <peer-id> accept [path] | offer <peer-id> reject"},
      {"ext install", "ext:ext install"},
      {"cat", "ext:cat"},
      {"ls a b", "ext:ls a b"},
      {"text render r.md", R"({"ReadFile":{"path":"r.md"}})"},
      {"use ./space", R"({"SetCurrentSpace":{"space_path":"./space"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ReplCommand command = parse_repl_words(split_words(c.line));
    // Extension runs and usage answers are picked out first and shown in their own text form; the
    // remaining commands are converted to a request. For ls a b the id is ls and the text becomes
    // "ext:ls a b".
    if (const auto* e = std::get_if<ReplCommand::External>(&command.value)) {
      std::string got = "ext:" + e->ext_id;
      for (const auto& a : e->args) got += " " + a;
      EXPECT_EQ(got, c.json);
    } else if (const auto* u = std::get_if<ReplCommand::Usage>(&command.value)) {
      EXPECT_EQ("usage:" + u->text, c.json);
    } else {
      EXPECT_EQ(core::command_request_json(repl_command_to_request(command)), c.json);
    }
  }
  // Leaving the prompt is checked by type, apart from the rows that end in a request.
  EXPECT_TRUE(parse_repl_words(split_words("exit")).is<ReplCommand::Quit>());
  EXPECT_TRUE(parse_repl_words(split_words("quit")).is<ReplCommand::Quit>());
}

}  // namespace
