/*
 * Checks how conflict copies are named, recognised and answered. conflict_copy_name puts the
 * cleaned device name, and a number from 2 up, in front of the extension, and
 * strip_conflict_suffix has to undo this, because a copy is known by its name alone.
 * find_conflict_pair goes from such a name to the original in a listing, and read_conflict_choice
 * reads the answer from JSON.
 */
#include "crdt/conflict.hpp"

#include <gtest/gtest.h>

namespace vorn::crdt {
namespace {

using P = std::pair<std::string, std::string>;

TEST(ConflictNames, SplitExtension) {
  // A leading dot does not start an extension; otherwise the last dot decides.
  EXPECT_EQ(split_extension(".gitignore"), P(".gitignore", ""));
  EXPECT_EQ(split_extension("a.tar.gz"), P("a.tar", ".gz"));
  EXPECT_EQ(split_extension("README"), P("README", ""));
}

TEST(ConflictNames, SanitizeDeviceName) {
  EXPECT_EQ(sanitize_device_name("Home PC (work)"), "Home PC work");
  // Slashes turn into spaces, and when nothing else is left a fixed phrase stands in, so the name
  // is not empty.
  EXPECT_EQ(sanitize_device_name("/ // \\ "), "another device");
  // The literal is split because "\x01c" would be read as a single hex escape.
  EXPECT_EQ(sanitize_device_name("a\tb\x01"
                                 "c"),
            "a b c");
  EXPECT_EQ(sanitize_device_name("\xE2\x80\x83wide\xE3\x80\x80space"), "wide space");
  // 50 characters are cut to 40, which leaves the 38 x's, a dot and a space. Those last two are
  // then trimmed as well.
  std::string fifty = std::string(38, 'x') + ". " + std::string(10, 'y');
  EXPECT_EQ(sanitize_device_name(fifty), std::string(38, 'x'));
  // Forty characters, not bytes.
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "\xC3\xA9";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xC3\xA9";
  EXPECT_EQ(sanitize_device_name(accents), forty);
}

TEST(ConflictNames, CopyNamesAndStrip) {
  EXPECT_EQ(conflict_copy_name("report.md", "Laptop", 1), "report (conflict from Laptop).md");
  // 0 and 1 both mean the first copy, which carries no number.
  EXPECT_EQ(conflict_copy_name("report.md", "Laptop", 0), "report (conflict from Laptop).md");
  EXPECT_EQ(conflict_copy_name("report.md", "Laptop", 2), "report (conflict from Laptop, 2).md");
  EXPECT_EQ(conflict_copy_name("Makefile", "A/B", 3), "Makefile (conflict from A B, 3)");

  EXPECT_EQ(strip_conflict_suffix("report (conflict from Laptop).md"), P("report.md", "Laptop"));
  EXPECT_EQ(strip_conflict_suffix("report (conflict from Laptop, 2).md"), P("report.md", "Laptop"));
  // What follows the comma is not a number, so it belongs to the device name.
  EXPECT_EQ(strip_conflict_suffix("report (conflict from A, B).md"), P("report.md", "A, B"));
  EXPECT_EQ(strip_conflict_suffix("Makefile (conflict from X)"), P("Makefile", "X"));
  // Refused in turn: no name before the suffix, text after it that is not an extension, no device,
  // and no closing bracket.
  EXPECT_FALSE(strip_conflict_suffix(" (conflict from X).md"));
  EXPECT_FALSE(strip_conflict_suffix("a (conflict from X)b"));
  EXPECT_FALSE(strip_conflict_suffix("a (conflict from )"));
  EXPECT_FALSE(strip_conflict_suffix("a (conflict from X"));
  EXPECT_FALSE(strip_conflict_suffix("report.md"));
  // Round trip through the name maker.
  for (std::uint32_t n : {1u, 2u, 17u})
    EXPECT_EQ(strip_conflict_suffix(conflict_copy_name("notes.txt", "Home PC", n)), P("notes.txt", "Home PC"));
}

TEST(ConflictNames, Mergeable) {
  EXPECT_TRUE(is_mergeable_text("Docs/README.MD"));
  EXPECT_TRUE(is_mergeable_text("a.markdown"));
  EXPECT_FALSE(is_mergeable_text("notes.json"));
  // A dot name has no extension, as in split_extension, even inside a folder.
  EXPECT_FALSE(is_mergeable_text("dir/.md"));
}

TEST(ConflictPair, FindsOriginalAndWritesJson) {
  ConflictListing listing;
  listing.own_device_name = "Laptop";
  // Size 10, modified at second 5, which the JSON below gives as 5000 milliseconds.
  listing.files["docs/report.md"] = {10, 5};
  // A modification time of 0 means unknown and is written as null. The suggested name keeps the
  // device but drops the number 2.
  auto c = find_conflict_pair(listing, "docs/report (conflict from Laptop, 2).md", 12, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(util::write_json_compact(conflict_copy_json(*c)),
            R"({"original":{"relPath":"docs/report.md","size":10,"modifiedMs":5000},)"
            R"("copy":{"relPath":"docs/report (conflict from Laptop, 2).md","size":12,"modifiedMs":null},)"
            R"("device":"Laptop","copyIsOurs":true,"suggestedName":"report (Laptop).md","mergeable":true})");
  // The original is looked for in the copy's own folder, and there is no report.md at the top
  // level.
  EXPECT_FALSE(find_conflict_pair(listing, "report (conflict from Laptop).md", 1, 1));
  EXPECT_FALSE(find_conflict_pair(listing, "docs/report.md", 1, 1));
}

TEST(ConflictChoice, ReadsTaggedObject) {
  auto both = read_conflict_choice(util::Json::parse(R"({"kind":"keepBoth","newName":"x.md","extra":1})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->kind, ConflictChoice::Kind::KeepBoth);
  EXPECT_EQ(both->new_name, "x.md");
  EXPECT_EQ(read_conflict_choice(util::Json::parse(R"({"kind":"merge"})"))->kind, ConflictChoice::Kind::Merge);
  // keepBoth is refused without a name for the second file, while unknown extra fields are
  // ignored.
  EXPECT_FALSE(read_conflict_choice(util::Json::parse(R"({"kind":"keepBoth"})")));
  EXPECT_FALSE(read_conflict_choice(util::Json::parse(R"({"kind":"drop"})")));
}

}  // namespace
}  // namespace vorn::crdt
