// The control channel's JSON forms: requests, responses and envelopes, written and read back,
// and the reader's refusals.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/codec.hpp"

namespace vorn::core {
namespace {

using Req = CommandRequest;
using Resp = CommandResponse;

// Records a failure but still returns env when the read is refused, because a function with a
// result cannot use the ASSERT macros. The caller then goes on with whatever env holds, so one bad
// text may give a second failure further down.
IpcEnvelope read_env_ok(std::string_view text) {
  IpcEnvelope env;
  auto r = read_ipc_envelope_text(text, env);
  EXPECT_TRUE(r.ok) << text << " -> " << r.error;
  return env;
}

// The counterpart for refused texts: it returns the message, so that each test decides how much of
// it to compare.
std::string read_env_error(std::string_view text) {
  IpcEnvelope env;
  auto r = read_ipc_envelope_text(text, env);
  EXPECT_FALSE(r.ok) << text;
  return r.error;
}

// Starts from an empty string on each call, so the result holds this one envelope and can be
// compared as a whole.
std::string env_json(const IpcEnvelope& env) {
  std::string out;
  write_ipc_envelope_json(env, out);
  return out;
}

// The whole text is compared, so member order, the absence of spaces and the written null all
// count as part of the form.
TEST(Envelope, WritesThreeMembersInOrder) {
  // A message without content is a bare string, and an absent time is written as null instead of
  // being left out.
  IpcEnvelope env{7, IpcMessage::Pong{}, std::nullopt};
  EXPECT_EQ(env_json(env), R"({"id":7,"message":"Pong","sent_at_ms":null})");
  // The forms nest: the value of "Command" is the request's own JSON. ListSpaces has no fields, so
  // that is again a bare string.
  IpcEnvelope cmd{3, IpcMessage::Command{Req::ListSpaces{}}, 12};
  EXPECT_EQ(env_json(cmd), R"({"id":3,"message":{"Command":"ListSpaces"},"sent_at_ms":12})");
  // Success has a field, so it becomes an object under its name, inside the object that names
  // Response.
  IpcEnvelope resp{41, IpcMessage::Response{Resp::Success{"ok"}}, std::nullopt};
  EXPECT_EQ(env_json(resp), R"({"id":41,"message":{"Response":{"Success":{"message":"ok"}}},"sent_at_ms":null})");
}

// Each text is read and written again, and the result is compared with the writer's single form. A
// row therefore shows one difference that the reader accepts and the writer never produces, such
// as another member order, an unknown member or an array in place of the object.
TEST(Envelope, ReadsTheAcceptedShapes) {
  struct Case {
    const char* text;
    // The writer's form of the same envelope, not a copy of text: `[9,"Pong"]` comes back as an
    // object with all three members.
    std::string written_back;
  };
  // The largest id here, 18446744073709551615, is 2^64 - 1, the top of the u64 range; the next
  // test refuses the number after it. In array form the elements are id, message and sent_at_ms by
  // position, and the last may be missing.
  const Case cases[] = {
      {R"({"id":1,"message":"Ping"})", R"({"id":1,"message":"Ping","sent_at_ms":null})"},
      {R"({"message":"Ping","sent_at_ms":5,"id":2})", R"({"id":2,"message":"Ping","sent_at_ms":5})"},
      {R"({"id":1,"extra":{"x":[1,2,{"y":null}]},"message":"Ping","sent_at_ms":null})",
       R"({"id":1,"message":"Ping","sent_at_ms":null})"},
      {R"({"id":0,"message":{"Ping":null}})", R"({"id":0,"message":"Ping","sent_at_ms":null})"},
      {R"({"id":18446744073709551615,"message":"Shutdown"})",
       R"({"id":18446744073709551615,"message":"Shutdown","sent_at_ms":null})"},
      {R"([9,"Pong",null])", R"({"id":9,"message":"Pong","sent_at_ms":null})"},
      {R"([9,"Pong"])", R"({"id":9,"message":"Pong","sent_at_ms":null})"},
      {" \t\r\n{\"id\":1,\"message\":\"Ping\"}\n ", R"({"id":1,"message":"Ping","sent_at_ms":null})"},
      {R"({"id":1,"message":{"Command":"ListSpaces"}})",
       R"({"id":1,"message":{"Command":"ListSpaces"},"sent_at_ms":null})"},
      {R"({"id":1,"message":{"Command":{"ListSpaces":null}}})",
       R"({"id":1,"message":{"Command":"ListSpaces"},"sent_at_ms":null})"},
  };
  // The text is added to the failure message because EXPECT_EQ lets the loop go on, and the row
  // could not be told from the line number.
  for (const auto& c : cases) EXPECT_EQ(env_json(read_env_ok(c.text)), c.written_back) << c.text;
}

TEST(Envelope, RefusesWithTheReadersMessage) {
  struct Case {
    const char* text;
    // Only the beginning of the message: the reader ends it with a position, and some rows stop
    // earlier to check just the kind of refusal.
    const char* starts_with;
  };
  // The wording depends on how the number was read first. -1 is an integer outside u64, so it is
  // an invalid value; 18446744073709551616 is 2^64, fits no 64-bit integer and is reported as
  // floating point, an invalid type. 1e3 is refused as well, though its value is whole. A message
  // object must hold exactly one member: after "Ping" a second one gives "expected value". The row
  // with the byte \xff uses an ordinary literal because raw strings do not process escapes.
  const Case cases[] = {
      {R"({"id":18446744073709551616,"message":"Ping"})", "invalid type: floating point"},
      {R"({"id":-1,"message":"Ping"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.5,"message":"Ping"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":1e3,"message":"Ping"})", "invalid type: floating point"},
      {R"({"id":"1","message":"Ping"})", "invalid type: string \"1\", expected u64"},
      {R"({"id":true,"message":"Ping"})", "invalid type: boolean `true`, expected u64"},
      {R"({})", "missing field `id`"},
      {R"({"id":1})", "missing field `message`"},
      {R"({"message":"Ping"})", "missing field `id`"},
      {R"({"id":1,"id":2,"message":"Ping"})", "duplicate field `id`"},
      {R"("Ping")", "invalid type: string \"Ping\", expected struct IpcEnvelope"},
      {R"(7)", "invalid type: integer `7`, expected struct IpcEnvelope"},
      {R"([1])", "invalid length 1, expected struct IpcEnvelope with 3 elements"},
      {R"([])", "invalid length 0, expected struct IpcEnvelope with 3 elements"},
      {R"([1,"Ping",null,4])", "trailing characters"},
      {R"({"id":1,"message":"Ping"} {})", "trailing characters"},
      {R"({"id":1,"message":"Command"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"id":1,"message":"ping"})",
       "unknown variant `ping`, expected one of `Command`, `Response`, `Ping`, `Pong`, `Shutdown`"},
      {R"({"id":1,"message":{"Ping":{}}})", "invalid type: map, expected unit"},
      {R"({"id":1,"message":{"Ping":null,"Pong":null}})", "expected value"},
      {R"({"id":1,"message":{"Response":"Success"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"id":1,"message":{"Response":5}})", "expected value"},
      {R"({"id":1,"message":{"Command":5}})", "expected value"},
      {R"({"id":1,"message":{"Command":{}}})", "expected value"},
      {R"({"id":1,"message":7})", "expected value"},
      {R"({"id":1,"message":null})", "expected value"},
      {"", "EOF while parsing a value"},
      {R"({"id":1,"message":"Ping")", "EOF while parsing"},
      {"{\"id\":1,\"message\":\"\xff\"}", "syntax error"},
  };
  for (const auto& c : cases) {
    const std::string error = read_env_error(c.text);
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test: 0 when the prefix is there, npos otherwise.
    EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << c.text << " -> " << error;
    // Every refusal in the table must carry a position, but its numbers are left to the next test.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
}

TEST(Envelope, ErrorsCarryLineAndColumn) {
  // Lines and columns count from 1. After the newline, `"id":` takes columns 1 to 5, the space
  // column 6 and `-1` columns 7 and 8, so the error points at the last character of the refused
  // number.
  EXPECT_EQ(read_env_error("{\n\"id\": -1}"), "invalid value: integer `-1`, expected u64 at line 2 column 8");
}

// The member "x" is unknown and its value is thrown away, yet the reader has to walk through it to
// find its end, so the depth limit must hold there too.
TEST(Envelope, DeepNestingInSkippedMembersIsBounded) {
  // The brackets are balanced, which leaves depth as the only reason to refuse: 200 arrays inside
  // the envelope's object.
  std::string deep = R"({"id":1,"message":"Ping","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read_env_error(deep).rfind("recursion limit exceeded", 0), 0u);
  // With 100 arrays the same shape is accepted. The two texts fix the limit only to a range, so it
  // can move a little without breaking this test.
  std::string ok = R"({"id":1,"message":"Ping","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  read_env_ok(ok);
}

// The same pair of helpers as for envelopes, here for a request that stands alone without an id
// around it.
std::string req_error(std::string_view text) {
  CommandRequest req;
  auto r = read_command_request_text(text, req);
  EXPECT_FALSE(r.ok) << text;
  return r.error;
}

// Returns the request even after a failure, which lets it be used directly as one side of a
// comparison.
CommandRequest req_ok(std::string_view text) {
  CommandRequest req;
  auto r = read_command_request_text(text, req);
  EXPECT_TRUE(r.ok) << text << " -> " << r.error;
  return req;
}

// Writes each request, reads the text back and compares the two values. A mistake made alike by
// writer and reader would still pass, so the literal texts after the loop pin the form itself.
TEST(Requests, EveryVariantRoundTrips) {
  // The list is kept by hand: a new request is covered only once it gets a row here. ListDirectory
  // stands twice, with and without its optional path, and the first row carries a quote, a
  // backslash, a newline and non-ASCII letters through the escaping.
  const CommandRequest all[] = {
      Req::ReadFile{"a \"quoted\" \\ path\nwith ünïcode"},
      Req::WriteFile{"p", "c"},
      Req::ListDirectory{std::nullopt},
      Req::ListDirectory{"sub"},
      Req::CreateFile{"p"},
      Req::DeleteFile{"p"},
      Req::ListSpaces{},
      Req::CreateSpace{"n", std::nullopt},
      Req::MountSpace{"m"},
      Req::GetSyncStatus{},
      Req::StartSync{"", "http://r"},
      Req::StopSync{},
      Req::DiscoverPeers{},
      Req::ConnectToPeer{"abc"},
      Req::GetConnectedPeers{},
      Req::RespondToPin{"abc", true},
      Req::RespondToSpaceOffer{"abc", false, "/t"},
      Req::RevokeTrustedPeer{"x"},
      Req::DisconnectPeer{"x"},
      Req::RenameFolder{"a", "b"},
      Req::DeleteFolder{"a"},
      Req::TrashList{},
      Req::TrashRestore{"1"},
      Req::TrashPurge{"1"},
      Req::TrashEmpty{false},
      Req::GetPerfStats{},
      Req::FingerprintSpace{},
      Req::SetCurrentSpace{"."},
      Req::LaunchCoreApp{"ms", "x"},
      Req::ExecuteWasm{"e", "a", "{}"},
      Req::InstallExtension{"x.vne"},
  };
  for (const auto& r : all) {
    const std::string text = command_request_json(r);
    // Only the first row has spaces in its values, and the second condition lets that one through.
    // In any other text a space could come only from the writer, whose output must be compact.
    EXPECT_EQ(text.find(' ') == std::string::npos || text.find("\"a \\\"quoted") != std::string::npos, true);
    EXPECT_EQ(req_ok(text), r) << text;
  }
  EXPECT_EQ(command_request_json(Req::ListSpaces{}), R"("ListSpaces")");
  // An optional field that is not set is still written, as null.
  EXPECT_EQ(command_request_json(Req::ListDirectory{}), R"({"ListDirectory":{"path":null}})");
  EXPECT_EQ(command_request_json(Req::RespondToSpaceOffer{"p", true, std::nullopt}),
            R"({"RespondToSpaceOffer":{"peer_id":"p","accepted":true,"target_path":null}})");
  EXPECT_EQ(command_request_json(Req::ReadFile{"a\"b\\c\n\x01é"}),
            "{\"ReadFile\":{\"path\":\"a\\\"b\\\\c\\n\\u0001é\"}}");
}

TEST(Requests, ReadsTheAcceptedShapes) {
  // A request without fields may also be written as a member with the value null; an empty object
  // there is refused, as the next test shows.
  EXPECT_EQ(req_ok(R"({"ListSpaces":null})"), CommandRequest(Req::ListSpaces{}));
  // A missing optional field reads the same as null, so the result equals a request without a
  // path.
  EXPECT_EQ(req_ok(R"({"ListDirectory":{}})"), CommandRequest(Req::ListDirectory{}));
  EXPECT_EQ(req_ok(R"({"RespondToPin":{"peer_id":"x","accepted":true}})"),
            CommandRequest(Req::RespondToPin{"x", true}));
  EXPECT_EQ(req_ok(R"({"ReadFile":{"zzz":[1,{"a":2}],"path":"p"}})"), CommandRequest(Req::ReadFile{"p"}));
  // The fields may come as an array in their declared order, without names.
  EXPECT_EQ(req_ok(R"({"ReadFile":["p"]})"), CommandRequest(Req::ReadFile{"p"}));
  // In this form the optional field has to be given too, as null: `["n"]` alone is refused below
  // with "invalid length 1".
  EXPECT_EQ(req_ok(R"({"CreateSpace":["n",null]})"), CommandRequest(Req::CreateSpace{"n", std::nullopt}));
  EXPECT_EQ(req_ok(R"({"TrashEmpty":{"confirmed":false}})"), CommandRequest(Req::TrashEmpty{false}));
  EXPECT_EQ(req_ok(R"({"StartSync":{"space_path":"s"}})"), CommandRequest(Req::StartSync{"s", std::nullopt}));
}

TEST(Requests, RefusesWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* starts_with;
  };
  // When several fields are missing the first one in declared order is named: an empty WriteFile
  // reports `path`, not `content`. An array that is too short gives an invalid length with the
  // expected count, one that is too long gives trailing characters.
  const Case cases[] = {
      {R"({"ListSpaces":{}})", "invalid type: map, expected unit"},
      {R"({"ReadFile":{}})", "missing field `path`"},
      {R"({"WriteFile":{}})", "missing field `path`"},
      {R"({"WriteFile":{"content":"c"}})", "missing field `path`"},
      {R"({"RespondToPin":{"peer_id":"x","accepted":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"ReadFile":{"path":"a","path":"b"}})", "duplicate field `path`"},
      {R"({"ReadFile":{"path":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"ListDirectory":{"path":false}})", "invalid type: boolean `false`, expected a string"},
      {R"("ReadFile")", "invalid type: unit variant, expected struct variant"},
      {R"({"ReadFile":[]})", "invalid length 0, expected struct variant CommandRequest::ReadFile with 1 element"},
      {R"({"ReadFile":["a","b"]})", "trailing characters"},
      {R"({"CreateSpace":["n"]})",
       "invalid length 1, expected struct variant CommandRequest::CreateSpace with 2 elements"},
      {R"({"RenameFolder":"x"})", "invalid type: string \"x\", expected struct variant CommandRequest::RenameFolder"},
      {R"({"StopSync":null,"GetSyncStatus":null})", "expected value"},
      {R"(5)", "expected value"},
      {R"(true)", "expected value"},
      {R"(null)", "expected value"},
      {R"(["ListSpaces"])", "expected value"},
      {R"({})", "expected value"},
  };
  for (const auto& c : cases) {
    const std::string error = req_error(c.text);
    EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << c.text << " -> " << error;
  }
  // Names are compared with their case, so the lower-case form is unknown, and the message then
  // lists the accepted names.
  const std::string unknown = req_error(R"("listspaces")");
  EXPECT_EQ(unknown.rfind("unknown variant `listspaces`, expected one of `ReadFile`, `WriteFile`, ", 0), 0u);
  // Goes through the table of names itself, so a request added to the table is looked for in the
  // message without a change here.
  for (auto name : kCommandRequestNames) EXPECT_NE(unknown.find("`" + std::string(name) + "`"), std::string::npos);
  // The loop finds names in any order; this checks that these five stand next to each other in
  // order.
  EXPECT_NE(unknown.find("`FingerprintSpace`, `SetCurrentSpace`, `LaunchCoreApp`, `ExecuteWasm`, `InstallExtension`"),
            std::string::npos);
}

// Requests are identified by their index, so inserting one in the middle moves the numbers of
// those after it and changes what this test must expect.
TEST(Requests, EscalatingSetAndDiscriminants) {
  std::vector<std::size_t> escalating;
  for (std::size_t i = 0; i < kCommandRequestCount; ++i)
    if (is_escalating_request(i)) escalating.push_back(i);
  // Counting the round-trip rows above from 0, with the two ListDirectory rows as one, 12 is
  // ConnectToPeer, 14 RespondToPin, 15 RespondToSpaceOffer, and 27 to 29 are LaunchCoreApp,
  // ExecuteWasm and InstallExtension.
  EXPECT_EQ(escalating, (std::vector<std::size_t>{12, 14, 15, 27, 28, 29}));
  // The executor puts text of this form into its answer to requests it does not implement, so the
  // format is visible to callers.
  EXPECT_EQ(discriminant_text(CommandRequest(Req::ConnectToPeer{"x"}).discriminant()), "Discriminant(12)");
}

// The response versions of the two helpers; the message comes back for a prefix check.
std::string resp_error(std::string_view text) {
  CommandResponse resp;
  auto r = read_command_response_text(text, resp);
  EXPECT_FALSE(r.ok) << text;
  return r.error;
}

// Hands back the response for comparison, also when the read has already been recorded as failed.
CommandResponse resp_ok(std::string_view text) {
  CommandResponse resp;
  auto r = read_command_response_text(text, resp);
  EXPECT_TRUE(r.ok) << text << " -> " << r.error;
  return resp;
}

// A record with its required members only. by, content_hash and file_id stay unset, so each test
// adds just those whose written form it examines.
TrashRecord sample_record() {
  TrashRecord r;
  r.version = 1;
  r.id = "1700000000000-00ab";
  r.original = "docs/a.txt";
  r.kind = TrashKind::File;
  r.deleted_at = 1700000000000;
  r.cause = TrashRecordCause::CliFolderDelete;
  r.size = 12;
  return r;
}

TEST(Responses, WrittenForms) {
  // A folder has no size and gets null, while an empty file has the size 0; the two must stay
  // distinct.
  EXPECT_EQ(command_response_json(
                Resp::DirectoryListing{{FileEntry{"d", "d", true, std::nullopt}, FileEntry{"f", "d/f", false, 0}}}),
            R"({"DirectoryListing":{"entries":[{"name":"d","path":"d","is_directory":true,"size":null},)"
            R"({"name":"f","path":"d/f","is_directory":false,"size":0}]}})");
  EXPECT_EQ(command_response_json(Resp::DiscoveredPeersList{{DiscoveredPeerInfo{"p", "s", std::nullopt}}}),
            R"({"DiscoveredPeersList":{"peers":[{"peer_id":"p","short_name":"s","device_name":null}]}})");
  EXPECT_EQ(command_response_json(Resp::TrashEntries{}), R"({"TrashEntries":{"entries":[]}})");
  // A floating point zero keeps its fraction, 0.0, whereas the counts are written as plain
  // integers.
  EXPECT_EQ(
      command_response_json(Resp::PerfStats{0, 0.0, 3, 2.5}),
      R"({"PerfStats":{"crdt_apply_count":0,"crdt_apply_avg_ms":0.0,"crdt_encode_count":3,"crdt_encode_avg_ms":2.5}})");
  // JSON has no number for infinity, so null is written. The reader refuses null for an f64, which
  // is why no such value is in the round-trip list.
  EXPECT_EQ(
      command_response_json(Resp::PerfStats{1, std::numeric_limits<double>::infinity(), 1, 0.1}),
      R"({"PerfStats":{"crdt_apply_count":1,"crdt_apply_avg_ms":null,"crdt_encode_count":1,"crdt_encode_avg_ms":0.1}})");
  EXPECT_EQ(command_response_json(Resp::SyncStatus{"not started", 0}),
            R"({"SyncStatus":{"status":"not started","peers":0}})");

  TrashRecord plain = sample_record();
  TrashRecord with_by = sample_record();
  // Set, but with neither peer nor label. It is written as `"by":{}`, which differs from a record
  // that has no by at all.
  with_by.by = TrashBy{};
  TrashRecord full = sample_record();
  full.by = TrashBy{"peer1", "Ann"};
  full.content_hash = "h";
  full.file_id = "f";
  full.kind = TrashKind::Folder;
  // Unlike the optional fields of a FileEntry, those of a trash record are left out when unset. by
  // stands between cause and size, the other two after size, and an UnreadableRow is written with
  // its id alone.
  EXPECT_EQ(
      command_response_json(Resp::TrashEntries{{plain, with_by, full, UnreadableRow{"x"}}}),
      R"({"TrashEntries":{"entries":[)"
      R"({"version":1,"id":"1700000000000-00ab","original":"docs/a.txt","kind":"file","deleted_at":1700000000000,"cause":"cli-folder-delete","size":12},)"
      R"({"version":1,"id":"1700000000000-00ab","original":"docs/a.txt","kind":"file","deleted_at":1700000000000,"cause":"cli-folder-delete","by":{},"size":12},)"
      R"({"version":1,"id":"1700000000000-00ab","original":"docs/a.txt","kind":"folder","deleted_at":1700000000000,"cause":"cli-folder-delete","by":{"peer":"peer1","label":"Ann"},"size":12,"content_hash":"h","file_id":"f"},)"
      R"({"id":"x"}]}})");
}

TEST(Responses, EveryVariantRoundTrips) {
  TrashRecord full = sample_record();
  full.by = TrashBy{std::nullopt, "Ann"};
  full.file_id = "f";
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so a writer that rounds to fewer digits would
  // fail the comparison. The trash list mixes a full record with an UnreadableRow because the two
  // carry no tag, and the reader must tell them apart by their members.
  const CommandResponse all[] = {
      Resp::FileContent{"text \"q\"\n"},
      Resp::DirectoryListing{{FileEntry{"a", "a", false, 5}}},
      Resp::Success{"ok"},
      Resp::SpacesList{{SpaceInfo{"i", "n", "/p", true}}},
      Resp::SpaceCreated{"id"},
      Resp::SyncStatus{"s", 4},
      Resp::PeersList{{PeerInfo{"id", "name", true}}},
      Resp::DiscoveredPeersList{{DiscoveredPeerInfo{"p", "s", "dev"}}},
      Resp::PerfStats{1, 0.1 + 0.2, 2, 3.0},
      Resp::TrashEntries{{full, UnreadableRow{"u"}}},
      Resp::Error{"bad"},
      Resp::WasmExecutionResult{"r"},
  };
  for (const auto& r : all) {
    const std::string text = command_response_json(r);
    EXPECT_EQ(resp_ok(text), r) << text;
  }
}

TEST(Responses, ReadingRules) {
  EXPECT_EQ(resp_ok(R"({"Success":{"message":"m","extra":1}})"), CommandResponse(Resp::Success{"m"}));
  EXPECT_EQ(resp_ok(R"({"Success":["m"]})"), CommandResponse(Resp::Success{"m"}));
  EXPECT_EQ(resp_ok(R"({"DirectoryListing":{"entries":[{"name":"a","path":"a","is_directory":true}]}})"),
            CommandResponse(Resp::DirectoryListing{{FileEntry{"a", "a", true, std::nullopt}}}));
  // An integer is accepted where an f64 is expected, so 3 reads as 3.0. The reverse does not hold:
  // 1.0 is refused for a u64 below.
  EXPECT_EQ(
      resp_ok(
          R"({"PerfStats":{"crdt_apply_count":1,"crdt_apply_avg_ms":3,"crdt_encode_count":0,"crdt_encode_avg_ms":0}})"),
      CommandResponse(Resp::PerfStats{1, 3.0, 0, 0.0}));
  // Rows whose record is incomplete or unknown fall back to their id.
  const auto rows = resp_ok(
      R"({"TrashEntries":{"entries":[)"
      R"({"version":1,"id":"a","original":"x","kind":"file","deleted_at":1,"cause":"eaten-by-dog","size":1},)"
      R"({"version":1,"id":"b","original":"x","kind":"link","deleted_at":1,"cause":"local-delete","size":1},)"
      R"({"version":1,"id":"c","original":"x","kind":"file","deleted_at":1,"cause":"local-delete"},)"
      R"({"version":4294967296,"id":"d","original":"x","kind":"file","deleted_at":1,"cause":"local-delete","size":1},)"
      R"({"version":1,"id":"e","original":"x","kind":"file","deleted_at":1,"cause":"local-delete","size":1,"by":{"peer":"p"}},)"
      R"([1,"f","x","folder",2,"peer-delete",null,3,null,null])"
      R"(]}})");
  const auto& entries = std::get<Resp::TrashEntries>(rows.value).entries;
  // Stops the test here if a row was dropped, because the lines below index up to 5.
  ASSERT_EQ(entries.size(), 6u);
  // Row a has an unknown cause, b an unknown kind and c no size. Row d has the version 4294967296,
  // which is 2^32 and one more than 32 unsigned bits can hold.
  EXPECT_EQ(entries[0], Listed(UnreadableRow{"a"}));
  EXPECT_EQ(entries[1], Listed(UnreadableRow{"b"}));
  EXPECT_EQ(entries[2], Listed(UnreadableRow{"c"}));
  EXPECT_EQ(entries[3], Listed(UnreadableRow{"d"}));
  // A record stays whole although by comes after size, so member order does not matter here
  // either.
  ASSERT_TRUE(std::holds_alternative<TrashRecord>(entries[4]));
  EXPECT_EQ(std::get<TrashRecord>(entries[4]).by, (TrashBy{"p", std::nullopt}));
  // The array row gives all ten members by position in the written order, with null for by,
  // content_hash and file_id.
  ASSERT_TRUE(std::holds_alternative<TrashRecord>(entries[5]));
  EXPECT_EQ(std::get<TrashRecord>(entries[5]).cause, TrashRecordCause::PeerDelete);

  struct Case {
    const char* text;
    const char* starts_with;
  };
  // A trash row fails only when it is neither a full record nor an object with an id. Broken JSON
  // inside a row, like the trailing comma, is reported as such and does not count as a row that
  // matched nothing.
  const Case cases[] = {
      {R"({"Success":{}})", "missing field `message`"},
      {R"("Success")", "invalid type: unit variant, expected struct variant"},
      {R"({"TrashEntries":{"entries":[{"version":1}]}})", "data did not match any variant of untagged enum Listed"},
      {R"({"TrashEntries":{"entries":[["id"]]}})", "data did not match any variant of untagged enum Listed"},
      {R"({"TrashEntries":{"entries":[{"id":"a",}]}})", "key must be a string"},
      {R"({"SyncStatus":{"status":"s","peers":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"SyncStatus":{"status":"s","peers":1.0}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"SyncStatus":["s"]})",
       "invalid length 1, expected struct variant CommandResponse::SyncStatus with 2 elements"},
      {R"({"SyncStatus":["s",1,2]})", "trailing characters"},
      {R"({"PerfStats":{"crdt_apply_count":1,"crdt_apply_avg_ms":null,"crdt_encode_count":0,"crdt_encode_avg_ms":0}})",
       "invalid type: null, expected f64"},
      {R"({"DirectoryListing":{"entries":{}}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const std::string error = resp_error(c.text);
    EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << c.text << " -> " << error;
  }
  // The unknown name is the key of an object here, not a bare string, and the list of names is
  // compared in full and in order.
  const std::string unknown = resp_error(R"({"Nope":{}})");
  EXPECT_EQ(unknown.rfind("unknown variant `Nope`, expected one of `FileContent`, `DirectoryListing`, `Success`, "
                          "`SpacesList`, `SpaceCreated`, `SyncStatus`, `PeersList`, `DiscoveredPeersList`, "
                          "`PerfStats`, `TrashEntries`, `Error`, `WasmExecutionResult`",
                          0),
            0u)
      << unknown;
}

}  // namespace
}  // namespace vorn::core
