/*
 * Takes a text document through its life: seeded from text or decoded from a saved state, edited,
 * merged with a peer's updates, saved to a sidecar and written to disk. Two copies matter
 * throughout: the file's text, with its own line endings, and the state kept under the space,
 * which carries the edit history and its authors. Loading reconciles them: the disk text wins, and
 * the stored history stays. Failures come back as values, so tests check a result before reading
 * it, and a log capture set up before the call shows which path was taken.
 */
#include "crdt/document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crdt/bridge.hpp"
#include "crdt/client_id.hpp"
#include "crdt/content_hash.hpp"
#include "crdt/device.hpp"
#include "support/crdt.hpp"
#include "support/real_peer.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/hasher.hpp"

namespace vorn::crdt {
namespace {

using namespace test;

// Takes the authors from the keys of the state vector and drops the clocks. The order is whatever
// the vector iterates in, so callers compare a single id or search the list.
std::vector<std::uint64_t> client_ids(const Document& d) {
  std::vector<std::uint64_t> out;
  for (auto& [c, clock] : d.doc.state_vector()) out.push_back(c);
  return out;
}

TEST(Edits, ReplacementListsDeletionsFirst) {
  Document d = from_text("abc");
  auto ops = apply_diff_to_doc(d, "abc", "xyz");
  // An op is inserted text, offset, deleted length, and it applies to what the ops before it left:
  // abc, bc, c, x, xy, xyz. That is why the offset stays 0 through the deletions and moves on with
  // the insertions.
  std::vector<EditOp> expected = {{"", 0, 1}, {"", 0, 1}, {"x", 0, 1}, {"y", 1, 0}, {"z", 2, 0}};
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(document_text(d), "xyz");
}

TEST(Edits, CountInUtf8Bytes) {
  Document d = from_text("aéb");
  auto ops = apply_diff_to_doc(d, "aéb", "aèb");
  ASSERT_EQ(ops.size(), 1u);
  // é and è share their first UTF-8 byte, yet the op replaces both bytes from offset 1. Keeping
  // the shared byte would cut a character in half.
  EXPECT_EQ(ops[0], (EditOp{"è", 1, 2}));
  EXPECT_EQ(document_text(d), "aèb");
  Document e = from_text("😀x");
  auto ops2 = apply_diff_to_doc(e, "😀x", "😀yx");
  ASSERT_EQ(ops2.size(), 1u);
  // The emoji takes four bytes, so y goes in at 4, not at 1 (characters) or 2 (UTF-16 units).
  EXPECT_EQ(ops2[0], (EditOp{"y", 4, 0}));
  EXPECT_EQ(document_text(e), "😀yx");
}

TEST(Edits, LocalEditIsTrimmedToTheDocument) {
  log::Capture cap;
  Document d = from_text("abc");
  EXPECT_FALSE(apply_local_edit(d, 1, 1, "X"));
  EXPECT_EQ(document_text(d), "aXc");
  EXPECT_FALSE(cap.has_code("clamped_local_edit"));
  // The result says whether the request had to be adjusted. The text is 4 bytes after this edit:
  // offset 10 became 3, the old end, so the insertion turned into an append.
  EXPECT_TRUE(apply_local_edit(d, 10, 0, "!"));
  EXPECT_EQ(document_text(d), "aXc!");
  // Only 2 bytes follow offset 2 in "aXc!", so a deletion of 50 shrinks to 2.
  EXPECT_TRUE(apply_local_edit(d, 2, 50, ""));
  EXPECT_EQ(document_text(d), "aX");
  EXPECT_EQ(cap.count_code("clamped_local_edit"), 2u);
  // An offset inside a character is widened to the whole character, never splitting it.
  Document e = from_text("é");
  // é fills bytes 0 and 1, so deleting one byte at 1 grows to two bytes at 0, and the widening is
  // reported like any other adjustment.
  EXPECT_TRUE(apply_local_edit(e, 1, 1, "e"));
  EXPECT_EQ(document_text(e), "e");
}

TEST(Edits, StaleBaselineStillReachesTheNewText) {
  log::Capture cap;
  Document d = from_text("hello world");
  // The baseline is not what the document holds, so offsets worked out from it could land in the
  // wrong place. The mismatch is logged and the new text is still reached, with no op needing to
  // be clamped.
  auto ops = apply_diff_to_doc(d, "something else", "hello there");
  EXPECT_TRUE(cap.has_code("apply_diff_stale_baseline"));
  EXPECT_FALSE(cap.has_code("apply_diff_ops_clamped"));
  EXPECT_EQ(document_text(d), "hello there");
  EXPECT_FALSE(ops.empty());
}

TEST(Edits, LargeRewriteStaysCorrect) {
  std::string a, b;
  for (int i = 0; i < 3000; ++i) {
    a += "line " + std::to_string(i) + "\n";
    b += (i % 7 == 0 ? "changed " : "line ") + std::to_string(i * (i % 11 == 0 ? 2 : 1)) + "\n";
  }
  Document d = from_text(a);
  apply_diff_to_doc(d, a, b);
  EXPECT_EQ(document_text(d), b);
}

TEST(State, BadStatesAreRefusedWithTheDecoderText) {
  // Zero bytes are an error, not an empty document, so a truncated state cannot pass for a file
  // without text.
  auto empty = from_state({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Failed to decode binary state: ")) << empty.error();
  Bytes junk;
  // The cast wraps at 256, giving the same scattered bytes on every run: 11, 48, 85 and so on,
  // with i = 7 giving 270, stored as 14.
  for (int i = 0; i < 64; ++i) junk.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  auto bad = from_state(junk);
  ASSERT_FALSE(bad);
  // Junk may fail while being decoded or later while being applied, so either prefix will do.
  EXPECT_TRUE(bad.error().starts_with("Failed to decode binary state: ") ||
              bad.error().starts_with("Failed to apply binary state update: "))
      << bad.error();
}

TEST(State, SaveThenReadGivesTheSameDocument) {
  TempSpace space;
  Document d = from_text("first");
  apply_diff_to_doc(d, "first", "second text");
  ASSERT_TRUE(save_document_state(d, space.path(), "f-1"));
  // The result has two layers: the outer one says whether reading worked, the inner one whether a
  // state was there. Both must be checked before the document is used.
  auto back = read_sidecar_state(space.path(), "f-1");
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(document_text(**back), "second text");
  // Equal text could also come from a fresh seed; equal state vectors show that the history came
  // back too.
  EXPECT_EQ(encode_state_vector(**back), encode_state_vector(d));
  // No space: nothing written, no state.
  EXPECT_TRUE(save_document_state(d, "", "f-1"));
  auto none = read_sidecar_state("", "f-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = read_sidecar_state(space.path(), "f-2");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Inside a space an empty id is an error, unlike an unknown id, which is a success without a
  // state.
  EXPECT_FALSE(read_sidecar_state(space.path(), ""));
}

TEST(State, PendingUpdatesSurviveASave) {
  TempSpace space;
  Document a(111);
  a.doc.transact([&] { (void)a.text().insert(0, "one"); });
  Bytes first = *a.doc.encode_state_as_update();
  // Must be taken between the two inserts: the second update is encoded against it and so carries
  // " two" without the "one" it builds on.
  Bytes sv = a.doc.encode_state_vector();
  a.doc.transact([&] { (void)a.text().insert(3, " two"); });
  Bytes second = *a.doc.encode_state_as_update(sv);
  Document b = new_document_with_client_id();
  // The later update arrives first. It is accepted but cannot be placed yet, so the document holds
  // it as pending.
  ASSERT_TRUE(apply_remote_update(b, second));
  EXPECT_TRUE(has_missing_updates(b));
  ASSERT_TRUE(save_document_state(b, space.path(), "p"));
  auto back = read_sidecar_state(space.path(), "p");
  ASSERT_TRUE(back && *back);
  // If saving kept just the integrated blocks, " two" would be gone here, and the first update
  // below would give "one" alone.
  EXPECT_TRUE(has_missing_updates(**back));
  ASSERT_TRUE(apply_remote_update(**back, first));
  EXPECT_EQ(document_text(**back), "one two");
  EXPECT_FALSE(has_missing_updates(**back));
}

TEST(Load, SeedsFromTextWithThisDevicesId) {
  TempSpace space;
  fs::path file = space.path() / "notes.md";
  put(file, "a\r\nb\rc\r\n");
  auto d = load_document_for_file(file, space.path(), "n-1");
  ASSERT_TRUE(d) << d.error();
  // CR LF becomes LF, while the lone CR after b is text and stays.
  EXPECT_EQ(document_text(*d), "a\nb\rc\n");
  EXPECT_EQ(client_ids(*d), std::vector<std::uint64_t>{device_client_id()});
  EXPECT_FALSE(fs::exists(space.sidecar("n-1")));  // nothing saved here
}

TEST(Load, StateThatDiffersFromDiskTakesTheDiskTextAsOurEdits) {
  TempSpace space;
  // A fixed foreign id makes the stored history distinguishable from edits made by this device.
  Document other(4242);
  other.doc.transact([&] { (void)other.text().insert(0, "old text"); });
  put_bytes(space.sidecar("n-2"), encode_document_state(other));
  fs::path file = space.path() / "notes.md";
  put(file, "new text");
  log::Capture cap;
  auto d = load_document_for_file(file, space.path(), "n-2");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(document_text(*d), "new text");
  auto ids = client_ids(*d);
  // Our id shows that the change to "new text" was recorded as our edit; 4242 below shows that the
  // old history was built on rather than replaced by a fresh seed.
  EXPECT_NE(std::find(ids.begin(), ids.end(), device_client_id()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 4242u), ids.end());
  bool named = false;
  for (const auto& e : cap.entries())
    if (e.message == "CRDT state out of sync with disk text for n-2, applying diff...") named = true;
  EXPECT_TRUE(named);
}

TEST(Load, UnparseableStateIsAnErrorAndKept) {
  TempSpace space;
  fs::path file = space.path() / "notes.md";
  put(file, "text");
  // The empty file counts as damaged, not as absent. After each failed load the sidecar must still
  // hold the same bytes, so a failure costs no history.
  for (std::string bytes : {std::string(), std::string("\x01\x02\x03garbage-state", 16)}) {
    put(space.sidecar("n-3"), bytes);
    auto d = load_document_for_file(file, space.path(), "n-3");
    ASSERT_FALSE(d);
    std::string prefix = "CRDT state exists but could not be parsed (" + space.sidecar("n-3").string() + "): ";
    EXPECT_TRUE(d.error().starts_with(prefix)) << d.error();
    EXPECT_EQ(read_all(space.sidecar("n-3")), bytes);
  }
  auto no_file = load_document_for_file(space.path() / "absent.md", space.path(), "n-4");
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().starts_with("Failed to read file: "));
  EXPECT_FALSE(load_document_for_file(file, space.path(), ""));
}

TEST(Load, BytesAlreadyReadGiveWhatReadingTheFileGives) {
  // Seeded text, CR LF, a board, a state out of step with the disk, a state that does not parse,
  // text that is not UTF-8 and a bad id: the same document or the same error text either way.
  TempSpace space;
  Document other(4242);
  other.doc.transact([&] { (void)other.text().insert(0, "old text"); });
  put_bytes(space.sidecar("s-1"), encode_document_state(other));
  put(space.sidecar("s-2"), "\x01\x02garbage");
  struct Case {
    const char* name;
    std::string bytes;
    std::string id;
  };
  // Ids starting with b- have no sidecar, those with s- have one written above, and the empty id
  // is refused. The second loop relies on these prefixes.
  const std::vector<Case> cases = {
      {"plain.md", "one\ntwo\n", "b-1"},
      {"crlf.md", "a\r\nb\rc\r\n", "b-2"},
      {"plan.tvwb", "card one\r\ncard two\n", "b-3"},
      {"stale.md", "new text", "s-1"},
      {"broken.md", "text", "s-2"},
      {"latin1.md", "caf\xe9", "b-4"},
      {"empty.md", "", "b-5"},
      {"noid.md", "text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = space.path() / c.name;
    put(file, c.bytes);
    auto read = load_document_for_file(file, space.path(), c.id);
    auto given = load_document_for_bytes(c.bytes, file, space.path(), c.id);
    ASSERT_EQ(read.has_value(), given.has_value());
    if (!read) {
      EXPECT_EQ(read.error(), given.error());
      continue;
    }
    EXPECT_EQ(document_text(*read), document_text(*given));
    // Comparing the encoded states also covers authors and block structure, which equal text would
    // not.
    EXPECT_EQ(encode_document_state(*read), encode_document_state(*given));
  }
  // Without a state file, seeding gives the same document or error without looking for one.
  for (const auto& c : cases) {
    // Seeding takes no id and looks at no sidecar, so it can match loading just where no state
    // exists and the id is valid.
    if (!c.id.starts_with("b-")) continue;
    SCOPED_TRACE(c.name);
    auto given = load_document_for_bytes(c.bytes, space.path() / c.name, space.path(), c.id);
    auto seeded = seed_document_for_bytes(c.bytes, space.path() / c.name);
    ASSERT_EQ(given.has_value(), seeded.has_value());
    if (!given) {
      EXPECT_EQ(given.error(), seeded.error());
      continue;
    }
    EXPECT_EQ(encode_document_state(*given), encode_document_state(*seeded));
  }
}

TEST(Write, SkipsEqualContentAndKeepsLineEndsAndMode) {
  TempDir dir;
  fs::path file = dir.path() / "a.txt";
  put(file, "x\r\ny\r\n");
  ::chmod(file.c_str(), 0640);
  log::Capture cap;
  auto same = write_document_text(file, "x\ny\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, WriteOutcome::Kind::Unchanged);
  // The hash covers the raw bytes on disk, CR LF included, hence length 6 and not the 4 of the
  // text passed in.
  EXPECT_EQ(same->fast_hash, workspace::fast_hash(6, std::string_view("x\r\ny\r\n")));
  EXPECT_TRUE(cap.has_code("write_document_noop"));
  auto w = write_document_text(file, "x\nz\n");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, WriteOutcome::Kind::Written);
  EXPECT_EQ(read_all(file), "x\r\nz\r\n");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A write must leave nothing beside the target, such as a temporary file.
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "a.txt");
  // A new file takes LF as given.
  ASSERT_TRUE(write_document_text(dir.path() / "b.txt", "1\n2"));
  EXPECT_EQ(read_all(dir.path() / "b.txt"), "1\n2");
  // A missing parent folder is an error; it is not created.
  EXPECT_FALSE(write_document_text(dir.path() / "missing" / "c.txt", "x"));
}

// A merge written over the file as its writer last read it: never over an edit made since.
TEST(Write, OverWhatWasSeenOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  struct Case {
    const char* name;
    // Absence is a value of its own here: nullopt in both means the file was missing then and
    // still is, which allows creating it.
    std::optional<std::string> on_disk, seen;
    std::string text;
    WriteOutcome::Kind kind;
    std::optional<std::string> after;  // the file afterwards (nullopt: not there)
  };
  // The third row fixes the precedence: the disk differs from what was seen, but it already holds
  // the wanted text, so the outcome is Unchanged rather than Superseded.
  const std::vector<Case> cases = {
      {"as seen: written", "a\n", "a\n", "a\nb\n", WriteOutcome::Kind::Written, "a\nb\n"},
      {"edited since: left alone", "a\nmine\n", "a\n", "a\nb\n", WriteOutcome::Kind::Superseded, "a\nmine\n"},
      {"holds the text: unchanged", "a\nb\n", "a\n", "a\nb\n", WriteOutcome::Kind::Unchanged, "a\nb\n"},
      {"absent as seen: made", std::nullopt, std::nullopt, "new\n", WriteOutcome::Kind::Written, "new\n"},
      {"made since: left alone", "theirs\n", std::nullopt, "new\n", WriteOutcome::Kind::Superseded, "theirs\n"},
      {"removed since: not made again", std::nullopt, "a\n", "a\nb\n", WriteOutcome::Kind::Superseded, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code form does not throw when the file is already missing, as it is before the
    // first case.
    fs::remove(file, ec);
    if (c.on_disk) put(file, *c.on_disk);
    auto w = write_document_text_over(file, c.text, c.seen);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->kind, c.kind);
    EXPECT_EQ(fs::exists(file), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(read_all(file), *c.after);
    }
  }
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "a.txt") << "a temporary file left";
}

// The line ending a document carries, taken from the file as read, and the write that follows it
// whatever the file being replaced holds; a document without one keeps the old rule.
TEST(LineEnding, TravelsInTheDocumentAndDecidesTheWrite) {
  Document doc = from_text("x\ny\n");
  EXPECT_EQ(document_line_ending(doc), std::nullopt);
  EXPECT_FALSE(take_line_ending_from_disk(doc, false)) << "an LF file leaves a document without one as it is";
  // True means the document changed. Recording the same ending again gives false, so a caller can
  // tell when there is something new to save or send.
  EXPECT_TRUE(take_line_ending_from_disk(doc, true));
  EXPECT_EQ(document_line_ending(doc), LineEnding::Crlf);
  EXPECT_FALSE(take_line_ending_from_disk(doc, true));

  // A peer's document gets it with the history, and a change of it travels back.
  auto peer = from_state(encode_document_state(doc));
  ASSERT_TRUE(peer);
  EXPECT_EQ(document_line_ending(*peer), LineEnding::Crlf);
  // An LF file does count once an ending is recorded: it replaces Crlf, whereas above it left a
  // document without one alone.
  EXPECT_TRUE(take_line_ending_from_disk(*peer, false));
  EXPECT_EQ(document_line_ending(*peer), LineEnding::Lf);
  ASSERT_TRUE(apply_remote_update(doc, encode_document_state(*peer)));
  EXPECT_EQ(document_line_ending(doc), LineEnding::Lf);
  EXPECT_EQ(document_text(doc), "x\ny\n");

  TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  put(file, "x\r\ny\r\n");
  ASSERT_TRUE(write_document_text(file, "x\ny\nz\n", LineEnding::Lf));
  EXPECT_EQ(read_all(file), "x\ny\nz\n");
  // Passing the current content as seen satisfies the overwrite check. The text is the same apart
  // from line ends, yet the file is rewritten, because the requested ending is part of the
  // comparison.
  ASSERT_TRUE(write_document_text_over(file, "x\ny\nz\n", read_all(file), LineEnding::Crlf));
  EXPECT_EQ(read_all(file), "x\r\ny\r\nz\r\n");
  ASSERT_TRUE(write_document_text(file, "x\n", std::nullopt));
  EXPECT_EQ(read_all(file), "x\r\n") << "without one, the ending of the file it replaces";

  // Loading a CRLF file into a document gives it the ending; an LF file does not.
  put(file, "p\r\nq\r\n");
  auto seeded = seed_document_for_bytes(read_all(file), file);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(document_line_ending(*seeded), LineEnding::Crlf);
  // The file at this path still holds CR LF, so the absent ending shows that the bytes passed in
  // decide, not the disk.
  auto plain = seed_document_for_bytes("p\nq\n", file);
  ASSERT_TRUE(plain);
  EXPECT_EQ(document_line_ending(*plain), std::nullopt);
}

TEST(Write, ContentHashIgnoresCrLf) {
  EXPECT_EQ(compute_content_hash("a\r\nb\r\n"), compute_content_hash("a\nb\n"));
  // CR LF pairs become LF before the SHA-256 is taken. A lone CR is content and changes the hash,
  // even as the last byte.
  EXPECT_EQ(compute_content_hash("a\r\nb"), util::sha256(std::string_view("a\nb")));
  EXPECT_NE(compute_content_hash("a\rb\r"), compute_content_hash("a\nb\n"));
  EXPECT_EQ(compute_content_hash("a\r"), util::sha256(std::string_view("a\r")));
}

TEST(Write, SaveInPlaceNeverCreatesTheFile) {
  TempSpace space;
  Document d = from_text("x");
  log::Capture cap;
  auto r = save_in_place(d, space.path() / "gone.md", space.path(), "g-1");
  ASSERT_TRUE(r);
  // A missing file is a success with its own kind, not an error, and no sidecar is written for it
  // either.
  EXPECT_EQ(r->kind, SaveInPlace::Kind::Absent);
  EXPECT_FALSE(fs::exists(space.path() / "gone.md"));
  EXPECT_FALSE(fs::exists(space.sidecar("g-1")));
  EXPECT_TRUE(cap.has_code("save_in_place_absent"));
  put(space.path() / "here.md", "old");
  auto w = save_in_place(d, space.path() / "here.md", space.path(), "h-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, SaveInPlace::Kind::Written);
  EXPECT_EQ(read_all(space.path() / "here.md"), "x");
  EXPECT_TRUE(fs::exists(space.sidecar("h-1")));
}

TEST(Device, BlankOverrideFallsBackToHostName) {
  set_device_name_override("   ");
  EXPECT_EQ(device_label(), host_device_name());
  // Blankness is judged on the content, but a name that has some is used as given, spaces
  // included.
  set_device_name_override(" Laptop ");
  EXPECT_EQ(device_label(), " Laptop ");
  set_device_name_override(std::nullopt);
  EXPECT_EQ(device_label(), host_device_name());
  EXPECT_FALSE(host_device_name().empty());
}

// The real Yjs reads what we write: text after a diff, and every block authored by our id.
TEST(Yjs, ReadsOurEditsAndAuthor) {
  TempDir dir;
  Document d = from_text("héllo wörld\nsecond line");
  // Yjs counts in UTF-16 units and our edits in UTF-8 bytes, so accents and an emoji around the
  // changes would expose a wrong conversion as garbled text.
  apply_diff_to_doc(d, "héllo wörld\nsecond line", "hèllo world!\nline two 😀");
  put_bytes(dir.path() / "state.bin", encode_document_state(d));
  auto out = run_node(
      "const Y = require('yjs'); const fs = require('fs');\n"
      "const u = new Uint8Array(fs.readFileSync(process.argv[2] || '" +
          (dir.path() / "state.bin").string() +
          "'));\n"
          "const doc = new Y.Doc(); Y.applyUpdate(doc, u);\n"
          "const ids = [...Y.decodeStateVector(Y.encodeStateVector(doc)).keys()];\n"
          "process.stdout.write(JSON.stringify({text: doc.getText('content').toString(), ids}));\n",
      dir.path());
  if (!out) VORN_SKIP_WITHOUT_PEER("node with yjs is not available");
  // A single id means that the seed and the diff were both written as this device. The doubled
  // backslash matches the escaped newline in the JSON output.
  EXPECT_EQ(*out, "{\"text\":\"hèllo world!\\nline two 😀\",\"ids\":[" + std::to_string(device_client_id()) + "]}");
}

TEST(Bridge, ReadTextLf) {
  TempDir t;
  ::vorn::test::write_all(t.path() / "a.txt", "one\r\ntwo\rthree\r\n\r");
  auto text = crdt::read_text_lf(t.path() / "a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one\ntwo\rthree\n\r");
  ::vorn::test::write_all(t.path() / "b.txt", "\xef\xbb\xbf bom stays\r\n");
  EXPECT_EQ(*crdt::read_text_lf(t.path() / "b.txt"), "\xef\xbb\xbf bom stays\n");
  ::vorn::test::write_all(t.path() / "bad.txt", "a\xc3");
  // The last byte opens a two-byte character that never finishes, so the file is not valid UTF-8
  // and the read fails instead of returning a repaired text.
  auto bad = crdt::read_text_lf(t.path() / "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, EILSEQ);
  auto missing = crdt::read_text_lf(t.path() / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

}  // namespace
}  // namespace vorn::crdt
