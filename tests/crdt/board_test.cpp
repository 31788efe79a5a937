/*
 * Runs boards, texts of one JSON object per line, through a CRDT document and checks the text that
 * comes back, alone and after merging with a peer. Text goes in by board_from_lines and out by
 * document_text; diff_for makes the update that apply_remote_update or merge_board_update takes on
 * the other side. Edits that two sides made to one item show up in read_item_conflicts, and
 * resolve_board_item answers them with an update that the peer must merge as well. The TwoBoards
 * tests rely on both documents sharing one history before they are edited apart.
 */
#include "crdt/board.hpp"

#include <gtest/gtest.h>

#include "support/crdt.hpp"
#include "util/log.hpp"

namespace vorn::crdt {
namespace {

using namespace test;

// Expected texts and line hashes are compared byte for byte, so the field order and number format
// here matter: %g prints 100 as "100", not "100.0". Ids go in unescaped, and a line longer than
// 255 characters would be cut.
std::string shape(const char* id, const char* page, double order, double x = 1, double y = 2) {
  char buf[256];
  std::snprintf(buf, sizeof buf, R"({"type":"shape","pageId":"%s","shape":{"id":"%s","order":%g,"x":%g,"y":%g}})", page,
                id, order, x, y);
  return buf;
}

TEST(Board, FileKinds) {
  EXPECT_TRUE(is_board_file("a/b.tvwb"));
  // Letter case does not count.
  EXPECT_TRUE(is_board_file("B.TVDC"));
  EXPECT_FALSE(is_board_file("b.tvwbx"));
  // The kind needs both a dot and a stem: "tvwb" has no extension, and ".tvwb" is a bare dot name.
  EXPECT_FALSE(is_board_file("tvwb"));
  EXPECT_FALSE(is_board_file(".tvwb"));
}

TEST(Board, ItemKeys) {
  EXPECT_EQ(board_item_key(R"({"type":"page","id":"p1"})"), "page:p1");
  // A numeric id becomes text in the key.
  EXPECT_EQ(board_item_key(R"({"type":"page","id":7})"), "page:7");
  // An empty id cannot tell items apart, so the whole line serves as the key, as it does for an
  // unknown type.
  EXPECT_EQ(board_item_key(R"({"type":"page","id":""})"), R"(line:{"type":"page","id":""})");
  EXPECT_EQ(board_item_key(R"({"type":"shape","shape":{"id":"s"}})"), "shape:s");
  // The key of a document line carries no id and leaves out its other fields, so a board has one
  // such item.
  EXPECT_EQ(board_item_key(R"({"type":"document","x":1})"), "document");
  EXPECT_EQ(board_item_key(R"({"type":"other"})"), R"(line:{"type":"other"})");
  // A line that is not a JSON object has no key at all.
  EXPECT_FALSE(board_item_key("[1,2]"));
  EXPECT_FALSE(board_item_key("not json"));
}

TEST(Board, LinesAreWrittenBackInBoardOrder) {
  const std::string doc_line = R"({"type":"document","name":"b"})";
  const std::string p1 = R"({"type":"page","id":"p1","order":1})";
  const std::string p2 = R"({"type":"page","id":"p2","order":2})";
  const std::string p3 = R"({"type":"page","id":"p3"})";
  const std::string p0 = R"({"type":"page","id":"p0","order":2})";
  const std::string stray = R"({"type":"zzz"})";
  const std::string a = shape("a", "p1", 2), b = shape("b", "p1", 1), c = shape("c", "p2", 1);
  const std::string orphan = shape("o", "nowhere", 1);
  // The input is shuffled and holds a CR LF ending, an empty line and one of spaces. None of these
  // reaches the output. The blank lines are not counted as skipped either: the 2 below are "not
  // json" and "[1]".
  std::string file = stray + "\n" + p2 + "\r\n" + c + "\n\n   \n" + a + "\nnot json\n" + p3 + "\n" + doc_line + "\n" +
                     b + "\n" + p1 + "\n" + orphan + "\n" + p0 + "\n[1]\n";
  Document d = new_document_with_client_id();
  log::Capture cap;
  board_from_lines(d, file);
  EXPECT_TRUE(is_board_document(d));
  ASSERT_TRUE(cap.has_code("board_lines_skipped"));
  for (auto& e : cap.entries()) {
    if (e.code == "board_lines_skipped") {
      EXPECT_EQ(e.fields.at(0).second, "2");
    }
  }
  // Equal orders sort by page id (p0 before p2); a page without order comes last; the orphan
  // shape goes among the other lines by key ("line:..." < "shape:o").
  std::string expected = doc_line + "\n" + p1 + "\n" + b + "\n" + a + "\n" + p0 + "\n" + p2 + "\n" + c + "\n" + p3 +
                         "\n" + stray + "\n" + orphan + "\n";
  EXPECT_EQ(document_text(d), expected);
}

// The file's final line break (or its absence) is part of the document: the text written from it
// here and on a peer that only has the history has the file's bytes, also after the break is
// added or taken away.
TEST(Board, TheFinalLineBreakTravelsWithTheDocument) {
  const std::string page = R"({"type":"page","id":"p","order":1})";
  const std::string s1 = shape("s1", "p", 1);
  // The lone "\n" is a board without items, so the break has to be stored apart from any line.
  for (const std::string& file : {page + "\n" + s1 + "\n", page + "\n" + s1, std::string("\n"), page + "\n"}) {
    SCOPED_TRACE(file);
    Document here = new_document_with_client_id();
    board_from_lines(here, file);
    EXPECT_EQ(document_text(here), file);
    // The peer starts empty and sees nothing but the update, so the break must be part of the
    // history itself.
    Document peer = new_document_with_client_id();
    ASSERT_TRUE(apply_remote_update(peer, diff_for(here, peer)));
    EXPECT_EQ(document_text(peer), file);
    // The break changed alone: no item is noted as changed, and the peer's text follows.
    const std::string flipped = file.ends_with('\n') ? file.substr(0, file.size() - 1) : file + "\n";
    // For the lone "\n" this hands in an empty text; for a file without a final break it adds one.
    board_from_lines(here, flipped);
    EXPECT_EQ(document_text(here), flipped);
    auto merged = merge_board_update(peer, diff_for(here, peer), false, Rev{"B", 1});
    ASSERT_TRUE(merged);
    EXPECT_EQ(document_text(peer), flipped);
    EXPECT_TRUE(read_item_conflicts(peer).empty());
  }
}

TEST(Board, NotesRecordAddsAndRemovals) {
  // The client id is fixed because it is part of the note's key: "shape:s|77" is item "shape:s" as
  // noted by client 77.
  Document d(77);
  const std::string s = shape("s", "p", 1);
  board_from_lines(d, s);
  auto revs = d.doc.get_map(kBoardRevMap);
  auto note = parse_rev_note(*revs.get("shape:s|77"));
  ASSERT_TRUE(note);
  // The shape is new, so there is no earlier version to name.
  EXPECT_FALSE(note->replaced);
  EXPECT_EQ(note->hash, line_hash(s));
  EXPECT_EQ(line_hash(s).size(), 16u);
  board_from_lines(d, "");
  // Removal writes to the same key: the note now names the hash of the line that went away and has
  // no hash of a new one.
  note = parse_rev_note(*revs.get("shape:s|77"));
  EXPECT_EQ(note->replaced, line_hash(s));
  EXPECT_FALSE(note->hash);
  EXPECT_EQ(document_text(d), "");
  EXPECT_FALSE(revs.contains("#format|77"));
}

// Two devices that start from one board.
struct TwoBoards : ::testing::Test {
  // The ids must differ, since a CRDT tells the operations of its replicas apart by client id.
  Document a{1001};
  Document b{2002};
  const std::string s1 = shape("s1", "p", 1), s2 = shape("s2", "p", 2);
  const std::string page = R"({"type":"page","id":"p","order":1})";

  // b takes a's history instead of reading the same lines itself. Otherwise the two would have
  // created the items separately, and later edits would have no common starting point.
  void SetUp() override {
    board_from_lines(a, page + "\n" + s1 + "\n" + s2);
    ASSERT_TRUE(apply_remote_update(b, diff_for(a, b)));
    ASSERT_EQ(document_text(b), document_text(a));
  }
  // Each side merges what the other has, as peers do after reconnecting; follow-ups go back.
  void exchange() {
    // Both updates are taken before either merge, so each side meets the other's edits as they
    // were made apart. Taken later, a's update would already contain the outcome of its own merge.
    Bytes to_a = diff_for(b, a), to_b = diff_for(a, b);
    auto ma = merge_board_update(a, to_a, true, Rev{"A", 10});
    auto mb = merge_board_update(b, to_b, true, Rev{"B", 10});
    // ASSERT_TRUE leaves the enclosing function by a plain return, which is why exchange() has to
    // return void.
    ASSERT_TRUE(ma && mb);
    // A merge may itself write to the document, and the peer needs those writes too. What the
    // second round of merges returns is not sent on, so the sides must agree by then.
    if (!ma->follow_up.empty()) {
      ASSERT_TRUE(merge_board_update(b, ma->follow_up, true, Rev{"B", 11}));
    }
    if (!mb->follow_up.empty()) {
      ASSERT_TRUE(merge_board_update(a, mb->follow_up, true, Rev{"A", 11}));
    }
  }
};

TEST_F(TwoBoards, DifferentShapesMergeWithoutConflict) {
  board_from_lines(a, page + "\n" + shape("s1", "p", 1, 50) + "\n" + s2);
  board_from_lines(b, page + "\n" + s1 + "\n" + shape("s2", "p", 2, 60));
  exchange();
  EXPECT_TRUE(read_item_conflicts(a).empty());
  EXPECT_TRUE(read_item_conflicts(b).empty());
  EXPECT_EQ(document_text(a), document_text(b));
  // Merging works item by item: a's new s1 and b's new s2 both survive, though each side handed in
  // a whole board.
  EXPECT_NE(document_text(a).find("\"x\":50"), std::string::npos);
  EXPECT_NE(document_text(a).find("\"x\":60"), std::string::npos);
}

TEST_F(TwoBoards, SameShapeChangedApartIsKeptForThePerson) {
  const std::string va = shape("s1", "p", 1, 100), vb = shape("s1", "p", 1, 200);
  board_from_lines(a, page + "\n" + va + "\n" + s2);
  board_from_lines(b, page + "\n" + vb + "\n" + s2);
  log::Capture cap;
  exchange();
  // Both merges ran under this capture, so a count of 1 means that one side alone reported the
  // clash.
  EXPECT_EQ(cap.count_code("board_item_changed_apart"), 1u);
  ASSERT_EQ(document_text(a), document_text(b));
  // Which version wins is left to the merge, so the test reads the winner from the text. Both
  // outcomes are valid as long as the devices agree.
  const bool a_won = document_text(a).find("\"x\":100") != std::string::npos;
  auto ca = read_item_conflicts(a), cb = read_item_conflicts(b);
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0], cb[0]);
  const ItemConflict& c = ca[0];
  EXPECT_EQ(c.key, "shape:s1");
  // The side whose version was replaced recorded it: `lost` is its own version.
  EXPECT_EQ(*c.lost.line, a_won ? vb : va);
  EXPECT_EQ(*c.kept.line, a_won ? va : vb);
}

TEST_F(TwoBoards, KeepReplacedRestoresTheLostVersionOnBoth) {
  const std::string va = shape("s1", "p", 1, 100), vb = shape("s1", "p", 1, 200);
  board_from_lines(a, page + "\n" + va + "\n" + s2);
  board_from_lines(b, page + "\n" + vb + "\n" + s2);
  exchange();
  auto conflicts = read_item_conflicts(b);
  ASSERT_EQ(conflicts.size(), 1u);
  // Copied out now, because the answer below takes the conflict off the list.
  const std::string lost = *conflicts[0].lost.line;
  // b may answer whether or not its own version was the one replaced, since both devices hold the
  // same record.
  auto up = resolve_board_item(b, "shape:s1", ItemChoice::KeepReplaced, Rev{"B", 20});
  ASSERT_TRUE(up) << up.error();
  log::Capture cap;
  auto merged = merge_board_update(a, *up, true, Rev{"A", 21});
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->item_conflicts_changed);
  // The answer changes s1 once more on a, yet it must settle the old conflict and not count as a
  // new one.
  EXPECT_FALSE(cap.has_code("board_item_changed_apart"));
  EXPECT_TRUE(read_item_conflicts(a).empty());
  EXPECT_TRUE(read_item_conflicts(b).empty());
  EXPECT_NE(document_text(a).find(lost), std::string::npos);
  EXPECT_EQ(document_text(a), document_text(b));
  // A conflict can be answered once. A late second answer gets an error and changes nothing
  // further.
  auto again = resolve_board_item(b, "shape:s1", ItemChoice::KeepBoard, Rev{"B", 22});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "shape:s1 is no longer in question: another device may have answered it");
}

TEST_F(TwoBoards, KeepBothCopiesAShapeButNotAPage) {
  const std::string va = shape("s1", "p", 1, 100, 5), vb = shape("s1", "p", 1, 200, 5);
  const std::string pa = R"({"type":"page","id":"p","order":1,"name":"A"})";
  const std::string pb = R"({"type":"page","id":"p","order":1,"name":"B"})";
  board_from_lines(a, pa + "\n" + va + "\n" + s2);
  board_from_lines(b, pb + "\n" + vb + "\n" + s2);
  exchange();
  auto conflicts = read_item_conflicts(a);
  // The page and s1 were both changed on both sides, which makes two separate conflicts.
  ASSERT_EQ(conflicts.size(), 2u);
  auto page_try = resolve_board_item(a, "page:p", ItemChoice::KeepBoth, Rev{"A", 30});
  ASSERT_FALSE(page_try);
  EXPECT_EQ(page_try.error(), "page:p cannot be kept twice: only a shape both versions hold can");
  // The refused answer leaves the page's conflict open.
  EXPECT_EQ(read_item_conflicts(a).size(), 2u);
  std::string lost;
  for (auto& c : conflicts)
    if (c.key == "shape:s1") lost = *c.lost.line;
  auto up = resolve_board_item(a, "shape:s1", ItemChoice::KeepBoth, Rev{"A", 31});
  ASSERT_TRUE(up) << up.error();
  auto copy = copy_shape_line(lost);
  ASSERT_TRUE(copy);
  // The copy's id is built from the hash of the lost line, so the same lost version gives the same
  // id wherever the copy is made.
  const std::string suffix = "-copy-" + line_hash(lost).substr(0, 6);
  EXPECT_EQ(copy->first, "shape:s1" + suffix);
  const double lost_x = lost == va ? 100 : 200;
  // The copy is moved by 20 both ways so that it does not cover the kept shape: x 100 becomes
  // 120.0 and y 5 becomes 25.0, while order stays 1. The line is written anew with its keys
  // sorted, so it does not look like the output of shape().
  EXPECT_EQ(copy->second, std::string(R"({"pageId":"p","shape":{"id":"s1)") + suffix + R"(","order":1,"x":)" +
                              (lost_x == 100 ? "120.0" : "220.0") + R"(,"y":25.0},"type":"shape"})");
  EXPECT_NE(document_text(a).find(copy->second), std::string::npos);
  ASSERT_TRUE(merge_board_update(b, *up, true, Rev{"B", 32}));
  EXPECT_EQ(document_text(a), document_text(b));
  // The page's conflict is still open on b; the update settled s1 alone.
  EXPECT_EQ(read_item_conflicts(b).size(), 1u);
}

TEST(Board, OwnEditHandedInAsUpdateIsNotedAsOurs) {
  Document d(5);
  board_from_lines(d, shape("s", "p", 1));
  Document other(6);
  ASSERT_TRUE(apply_remote_update(other, diff_for(d, other)));
  board_from_lines(other, shape("s", "p", 1, 9));
  // With false as the third argument, the change is noted under d's own client id, 5, with the
  // given Rev, although client 6 made the edit.
  auto m = merge_board_update(d, diff_for(other, d), false, Rev{"me", 42});
  ASSERT_TRUE(m);
  // Writing that note changes d, and the follow-up carries this to peers.
  EXPECT_FALSE(m->follow_up.empty());
  auto note = parse_rev_note(*d.doc.get_map(kBoardRevMap).get("shape:s|5"));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->hash, line_hash(shape("s", "p", 1, 9)));
  EXPECT_EQ(note->rev, (Rev{"me", 42}));
  // The replaced hash is dereferenced, so it has to be set: the shape existed before this edit.
  EXPECT_EQ(rev_note_json(*note),
            R"({"replaced":")" + *note->replaced + R"(","hash":")" + *note->hash + R"(","device":"me","at":42})");
}

TEST(Board, MergeOfBadUpdateFails) {
  Document d(5);
  board_from_lines(d, shape("s", "p", 1));
  // Bytes that do not decode come back as an error value. The test checks the fixed start of the
  // message and leaves the decoder's own detail open.
  auto m = merge_board_update(d, Bytes{0xff, 0xff, 0xff}, true, Rev{"x", 1});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("Failed to decode update: ")) << m.error();
}

}  // namespace
}  // namespace vorn::crdt
