/*
 * The tests drive the space manifest as text and as a file on disk. Text tests build a manifest in
 * memory, compare its JSON byte for byte, or feed hand-written JSON to the reader and check
 * values, messages and error places. File tests plant manifests or temporaries under `.vorn`, call
 * a load, and check both the result and what is left in the directory. Log captures and recorded
 * pauses show which path a load took. The lock, temporaries and recovery depend on each other, so
 * those tests also use second threads and child processes that save, or are killed while saving.
 */
#include "workspace/manifest.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "test_support.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Stands in for the pause between load attempts: each requested duration is recorded and no time
// passes. The vector is captured by reference, so it must outlive the returned callable.
auto count_sleeps(std::vector<std::chrono::milliseconds>& out) {
  return [&out](std::chrono::milliseconds d) { out.push_back(d); };
}

// Goes round `save`, so a test can plant text that no save would produce.
void put_manifest(const fs::path& root, const std::string& text) { testing::write_all(manifest_path(root), text); }

// `load_or_new` on an empty directory gives a manifest in memory with the id passed in; the file
// appears with the `save` that follows.
TEST(Manifest, NewSpaceIsWrittenExactly) {
  TempDir t;
  auto m = SpaceManifest::load_or_new(t.path(), "S");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->space_id, "S");
  EXPECT_TRUE(m->files.empty() && m->deleted.empty() && m->renamed.empty());
  ASSERT_TRUE(m->save(t.path()));
  // The comparison is exact: empty maps take one line as `{}`, and no newline follows the last
  // brace.
  EXPECT_EQ(testing::read_all(manifest_path(t.path())),
            "{\n  \"space_id\": \"S\",\n  \"files\": {},\n  \"deleted\": {},\n  \"renamed\": {}\n}");
  EXPECT_TRUE(fs::is_directory(t.path() / ".vorn" / "states"));
}

// Keys are inserted out of order on purpose. The text must still list them sorted: `b.md` before
// `notes/ä.md`, and `peer-a` before `peer-b`. An empty `content_hash` is left out of a file entry,
// while other empty strings are written, and in a deletion record even the empty `content_hash`
// stays.
TEST(Manifest, MemberOrderAndOptionalContentHash) {
  SpaceManifest m;
  m.space_id = "S";
  m.files["notes/ä.md"] = FileMeta{12, 1700000000, "fh", "lk", "ab12cd34-0000000001", ""};
  m.files["b.md"] = FileMeta{1, 2, "", "", "", "c0ffee"};
  m.deleted["gone.md"] = DeletionRecord{"dd", 5, {"peer-b", "peer-a"}};
  m.deleted["empty.md"] = DeletionRecord{"", 6, {}};
  m.renamed["ab12cd34-0000000001"] = RenameRecord{"old.md", "notes/ä.md", 2, 7};
  std::string text = m.to_json();
  EXPECT_EQ(text,
            "{\n"
            "  \"space_id\": \"S\",\n"
            "  \"files\": {\n"
            "    \"b.md\": {\n"
            "      \"size\": 1,\n"
            "      \"updated_at\": 2,\n"
            "      \"fast_hash\": \"\",\n"
            "      \"last_known_hash\": \"\",\n"
            "      \"crdt_id\": \"\",\n"
            "      \"content_hash\": \"c0ffee\"\n"
            "    },\n"
            "    \"notes/ä.md\": {\n"
            "      \"size\": 12,\n"
            "      \"updated_at\": 1700000000,\n"
            "      \"fast_hash\": \"fh\",\n"
            "      \"last_known_hash\": \"lk\",\n"
            "      \"crdt_id\": \"ab12cd34-0000000001\"\n"
            "    }\n"
            "  },\n"
            "  \"deleted\": {\n"
            "    \"empty.md\": {\n"
            "      \"content_hash\": \"\",\n"
            "      \"deleted_at\": 6,\n"
            "      \"confirmed_by\": []\n"
            "    },\n"
            "    \"gone.md\": {\n"
            "      \"content_hash\": \"dd\",\n"
            "      \"deleted_at\": 5,\n"
            "      \"confirmed_by\": [\n"
            "        \"peer-a\",\n"
            "        \"peer-b\"\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"renamed\": {\n"
            "    \"ab12cd34-0000000001\": {\n"
            "      \"from\": \"old.md\",\n"
            "      \"to\": \"notes/ä.md\",\n"
            "      \"seq\": 2,\n"
            "      \"renamed_at\": 7\n"
            "    }\n"
            "  }\n"
            "}");
  // The direct writer keeps the shared pretty layout, escapes included.
  m.files["q\"\\\n\x01\t/é.md"] = FileMeta{3, 4, "", "", "", ""};
  // The added key holds a quote, a backslash, a newline, a control byte, a tab and a slash.
  // Parsing the text and writing it with the general pretty writer must give the same bytes, so
  // both writers have to agree on each escape.
  text = m.to_json();
  auto parsed = util::parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(util::write_json_pretty(*parsed), text);
  auto back = SpaceManifest::from_json(text);
  ASSERT_TRUE(back) << back.error();
  // Full equality proves that nothing is lost on the way, the left-out `content_hash` included,
  // which comes back as an empty string.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->files["b.md"].fast_hash, "");
}

TEST(Manifest, ReadingRules) {
  // Just `size` and `updated_at` are given for the file, and `deleted` and `renamed` are absent.
  // The missing parts read as empty, and writing puts the empty maps back.
  auto minimal = SpaceManifest::from_json(R"({"space_id":"S","files":{"a":{"size":1,"updated_at":2}}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->deleted.empty() && minimal->renamed.empty());
  EXPECT_EQ(minimal->files.at("a").content_hash, "");
  EXPECT_NE(minimal->to_json().find("\"renamed\": {}"), std::string::npos);

  // Three rules in one text: a deletion may lack its `content_hash`, the repeated `b` in
  // `confirmed_by` collapses because the names go into a set, and the unknown member `extra` is
  // skipped with all that is nested in it.
  auto confirmed = SpaceManifest::from_json(
      R"({"space_id":"S","files":{},"deleted":{"x":{"deleted_at":3,"confirmed_by":["b","a","b"]}},"extra":[1,{"y":null}]})");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->deleted.at("x").confirmed_by, (std::set<std::string>{"a", "b"}));
  EXPECT_NE(confirmed->to_json().find("[\n        \"a\",\n        \"b\"\n      ]"), std::string::npos);

  // A repeated key is no error and the later value wins, so `a` has size 9 and not 1.
  auto dup = SpaceManifest::from_json(
      R"({"space_id":"S","files":{"a":{"size":1,"updated_at":2},"a":{"size":9,"updated_at":2}}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->files.at("a").size, 9u);

  // `from` and `to` are required in a rename, while `seq` and `renamed_at` fall back to 0.
  auto rename = SpaceManifest::from_json(R"({"space_id":"S","files":{},"renamed":{"id":{"from":"a","to":"b"}}})");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->renamed.at("id"), (RenameRecord{"a", "b", 0, 0}));

  const char* bad[] = {
      R"({"space_id":"S","files":{},"deleted":{"x":{"content_hash":"h"}}})",  // no deleted_at
      R"({"files":{}})",
      R"({"space_id":"S"})",
      R"({"space_id":"S","files":{"a":{"size":-1,"updated_at":2}}})",
      R"({"space_id":"S","files":{"a":{"size":1.5,"updated_at":2}}})",
      R"({"space_id":"S","files":{"a":{"size":1,"updated_at":2,"crdt_id":7}}})",
      R"({"space_id":"S","files":{"a":{"size":1,"updated_at":2,"fast_hash":null}}})",
      R"({"space_id":"S","files":{}} x)",
      R"({"space_id":"S","files":[]})",
      R"({"space_id":"S","files":{},"renamed":{"id":{"from":"a"}}})",
      R"({"space_id":"S","files":{},"deleted":{"x":{"deleted_at":1,"confirmed_by":[1]}}})",
      R"([])",
      "",
      R"({"space_id":"S","files":{},"x":[1,]})",
      R"({"space_id":"S","files":{},"x":{"a" 1}})",
      R"({"space_id":"S","files":{},"x":tru})",
      R"({"space_id":"S","files":{},"x":01})",
      R"({"space_id":"S\ud800","files":{}})",
      R"({"space_id":"S","files":{"a":{"size":18446744073709551616,"updated_at":2}}})",
      "{\"space_id\":\"S\x01\",\"files\":{}}",
  };
  for (const char* text : bad) EXPECT_FALSE(SpaceManifest::from_json(text)) << text;
  // Whitespace may follow the closing brace; the ` x` after it in the list above may not.
  EXPECT_TRUE(SpaceManifest::from_json(std::string(R"({"space_id":"S","files":{}})") + " \n\t"));
  auto escaped =
      SpaceManifest::from_json(R"({"space_id":"\u00e9\ud83d\ude00\n","files":{},"x":[{"y":[-1.5e3,true,null]}]})");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->space_id, "é😀\n");
  // 2^64 - 1 is the largest size that fits and must arrive exactly, which a detour through a
  // double would not allow.
  auto big = SpaceManifest::from_json(R"({"space_id":"S","files":{"a":{"size":18446744073709551615,"updated_at":0}}})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->files.at("a").size, 18446744073709551615ull);
}

// Large manifests are read and saved by several threads; the text and every result, error
// included, must be what one thread gives.
SpaceManifest large_manifest(int files, int deletions) {
  SpaceManifest m;
  m.space_id = "S";
  for (int i = 0; i < files; ++i) {
    // The remainders mix the entry shapes across the whole text. With i = 21 the path is in
    // `folder-21`, its name has an accent, a quote and a tab to escape (21 % 7 is 0), `fast_hash`
    // is empty (21 % 3 is 0) and `content_hash` is present (21 % 5 is 1). The index in the name
    // keeps each path unique, so the map really gets `files` entries.
    std::string path =
        "folder-" + std::to_string(i % 97) + "/file-" + std::to_string(i) + (i % 7 ? ".md" : "-é\"\t.md");
    m.files[path] = FileMeta{static_cast<std::uint64_t>(i),
                             1700000000u + static_cast<std::uint64_t>(i),
                             i % 3 ? std::string(64, 'a' + i % 6) : "",
                             std::string(64, 'b'),
                             "ab12cd34-" + std::to_string(1000000000 + i),
                             i % 5 ? std::string(64, 'c') : ""};
  }
  for (int i = 0; i < deletions; ++i)
    m.deleted["gone/" + std::to_string(i) + ".md"] = DeletionRecord{std::string(64, 'd'), 5, {"peer-a", "peer-b"}};
  return m;
}

// "<message> at line L column C" for a fault that the reader notices at byte `at`.
std::string error_at(const std::string& text, std::size_t at, const std::string& message) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') line++, column = 1;
    else column++;
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

TEST(Manifest, LargeManifestsReadAndSaveAsOneThreadDoes) {
  TempDir t;
  // The first pair makes `files` the large map and the second makes it `deleted`, so splitting the
  // work is tested on both.
  for (auto [files, deletions] : {std::pair{30000, 10}, std::pair{50, 30000}}) {
    const SpaceManifest m = large_manifest(files, deletions);
    const std::string text = m.to_json();  // one thread
    // Guards the test itself: below 4 MiB the checks that follow might pass without several
    // threads taking part.
    ASSERT_GT(text.size(), 4u << 20);      // large enough to be read by several threads
    ASSERT_TRUE(m.save(t.path()));
    // Compared inside `EXPECT_TRUE` because `EXPECT_EQ` would print both texts, megabytes each, on
    // a failure.
    EXPECT_TRUE(testing::read_all(manifest_path(t.path())) == text) << files << " files";
    auto loaded = SpaceManifest::load(t.path());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE(**loaded == m) << files << " files";
  }

  // Faults anywhere in a large text: the first one is reported, with its place.
  const std::string text = large_manifest(30000, 10).to_json();
  const std::string size_of = "\"size\": ";
  // Both offsets end up on the first digit of a `size` value, one past 70 % of the text and one
  // past 10 %, which puts the two faults far apart.
  const std::size_t late = text.find(size_of, text.size() * 7 / 10) + size_of.size();
  const std::size_t early = text.find(size_of, text.size() / 10) + size_of.size();
  using Inserts = std::vector<std::pair<std::size_t, std::string>>;  // at byte, text put before it
  // A `-` makes the number negative. The last piece turns `"size": N` into `"size": 1.5, "x": N`,
  // which is still well-formed JSON, so what fails is the type of the value and not the syntax.
  // The second case has two faults, and the early one must be reported although the late one may
  // be met sooner by another thread.
  const std::vector<Inserts> faults = {
      {{late, "-"}},
      {{late, "-"}, {early, "-"}},
      {{late, "1.5, \"x\": "}},
  };
  for (std::size_t k = 0; k < faults.size(); ++k) {
    std::string bad = text;
    auto inserts = faults[k];
    // Inserting from the highest offset down keeps the lower offsets valid. It also leaves the
    // earliest insert last, and its offset is the same in `bad` as in `text`.
    std::sort(inserts.begin(), inserts.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [at, piece] : inserts) bad.insert(at, piece);
    // The reader stops after the first faulty number: the earliest insert.
    const std::size_t first = inserts.back().first;
    // Walks over the sign, digits and dots to the end of the faulty number. The message quotes
    // that number, and the error is placed right behind it: for `1.5` that is three bytes after
    // `first`.
    std::size_t stop = first;
    if (bad[stop] == '-') ++stop;
    while (stop < bad.size() && (std::isdigit(static_cast<unsigned char>(bad[stop])) || bad[stop] == '.')) ++stop;
    const std::string number = bad.substr(first, stop - first);
    const std::string message = number.find('.') != std::string::npos
                                    ? "invalid type: floating point `" + number + "`, expected u64"
                                    : "invalid value: integer `" + number + "`, expected u64";
    auto parsed = SpaceManifest::from_json(bad);
    ASSERT_FALSE(parsed) << k;
    EXPECT_EQ(parsed.error(), error_at(bad, stop, message)) << k;
  }

  // Repeated and unordered keys across the whole map keep the last value, as anywhere.
  std::string shuffled = text;
  // The key is spelled with its JSON escapes, as the text has it, while the lookup further down
  // uses the plain characters. The check makes sure that the key inserted below really is a
  // repeat.
  const std::string first_key = "\n    \"folder-0/file-0-é\\\"\\t.md\": {";
  ASSERT_NE(shuffled.find(first_key), std::string::npos);
  // This is the end of the last file entry, just before the brace that closes `files`. The
  // inserted text starts with a comma and so continues the map.
  const std::size_t close = shuffled.rfind("\n  },\n  \"deleted\"");
  shuffled.insert(close,
                  ",\n    \"folder-0/file-0-é\\\"\\t.md\": {\"size\": 77, \"updated_at\": 1},\n    \"a\": {\"size\": "
                  "1, \"updated_at\": 1}");
  auto reread = SpaceManifest::from_json(shuffled);
  ASSERT_TRUE(reread) << reread.error();
  // The repeated key replaces its earlier value and `a` is new: 30000 + 1 entries. `a` arrives
  // last but sorts first, so the result must be in key order and not in reading order.
  EXPECT_EQ(reread->files.size(), 30001u);
  EXPECT_EQ(reread->files.at("folder-0/file-0-é\"\t.md").size, 77u);
  EXPECT_EQ(reread->files.begin()->first, "a");
}

// A manifest with one file entry in the layout a save writes, its member lines as given.
std::string saved_with_entry(const std::string& key, const std::vector<std::string>& members) {
  // Key and members go in unchanged, so callers write JSON escapes themselves. The text ends in
  // `{` just before the first member, which is how the loop knows to leave out the comma there.
  std::string text = "{\n  \"space_id\": \"S\",\n  \"files\": {\n    \"" + key + "\": {";
  for (const auto& m : members) text += (text.back() == '{' ? "\n      " : ",\n      ") + m;
  return text + "\n    }\n  },\n  \"deleted\": {},\n  \"renamed\": {}\n}";
}

// Entries laid out as a save writes them are read by their layout; whatever in them the layout
// does not fix (escapes, other values, other members or order) reads as by the general rules,
// errors and their places included.
TEST(Manifest, SavedEntriesReadAsTheGeneralRulesReadThem) {
  const std::vector<std::string> plain = {"\"size\": 12", "\"updated_at\": 1700000000", "\"fast_hash\": \"fh\"",
                                          "\"last_known_hash\": \"lk\"", "\"crdt_id\": \"id\""};
  SpaceManifest written;
  written.space_id = "S";
  written.files["a.md"] = FileMeta{12, 1700000000, "fh", "lk", "id", ""};
  // If the saved layout ever changes, this fails first. Without it the cases below could drift to
  // the general rules and no longer test reading by layout.
  ASSERT_EQ(written.to_json(), saved_with_entry("a.md", plain));  // the layout under test is the saved one

  // Gives a copy of `plain` with member `i` replaced, so a case differs from the saved layout in
  // one place.
  auto with = [&](std::size_t i, const std::string& member) {
    auto members = plain;
    members[i] = member;
    return members;
  };
  struct Read {
    std::string key;
    std::vector<std::string> members;
    FileMeta expected;
  };
  // The first entry fits the layout throughout; the others leave it through escapes, swapped,
  // missing or extra members. A second `size` at the end overrides the first, giving 7 and not 12,
  // and an explicit empty `content_hash` reads like an absent one.
  const std::vector<Read> reads = {
      {"a.md", plain, {12, 1700000000, "fh", "lk", "id", ""}},
      {"q\\\"\\u00e9.md", with(4, "\"crdt_id\": \"i\\n\\ud83d\\ude00\""), {12, 1700000000, "fh", "lk", "i\n😀", ""}},
      {"a.md", with(0, "\"size\": 18446744073709551615"), {18446744073709551615ull, 1700000000, "fh", "lk", "id", ""}},
      {"a.md", with(0, "\"size\": 0"), {0, 1700000000, "fh", "lk", "id", ""}},
      {"a.md", {plain[1], plain[0], plain[2], plain[3], plain[4]}, {12, 1700000000, "fh", "lk", "id", ""}},
      {"a.md", {plain[0], plain[1]}, {12, 1700000000, "", "", "", ""}},
      {"a.md",
       {plain[0], plain[1], plain[2], plain[3], plain[4], "\"content_hash\": \"\""},
       {12, 1700000000, "fh", "lk", "id", ""}},
      {"a.md",
       {plain[0], plain[1], plain[2], plain[3], plain[4], "\"size\": 7"},
       {7, 1700000000, "fh", "lk", "id", ""}},
      {"a.md",
       {plain[0], plain[1], plain[2], plain[3], plain[4], "\"extra\": [1, {\"x\": null}]"},
       {12, 1700000000, "fh", "lk", "id", ""}},
  };
  for (const auto& r : reads) {
    const std::string text = saved_with_entry(r.key, r.members);
    auto parsed = SpaceManifest::from_json(text);
    ASSERT_TRUE(parsed) << text << "\n" << parsed.error();
    ASSERT_EQ(parsed->files.size(), 1u) << text;
    EXPECT_EQ(parsed->files.begin()->second, r.expected) << text;
  }
  // The loop above compares values and not keys, so the unescaping of a key is checked here.
  EXPECT_EQ(SpaceManifest::from_json(saved_with_entry("q\\\"\\u00e9.md", plain))->files.begin()->first, "q\"é.md");

  struct Fault {
    std::vector<std::string> members;
    std::string at;  // the fault is noticed where this text ends
    std::string message;
  };
  // The place differs by kind of fault. A bad number is reported behind its last character. `01`
  // ends after the `0`, since a number may not go on after a leading zero and a comma or brace is
  // due. A number in place of a string is noticed before its first digit. A missing `size` is
  // known once the entry's closing brace has been read.
  const std::vector<Fault> faults = {
      {with(0, "\"size\": 18446744073709551616"), "18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {with(0, "\"size\": -1"), "-1", "invalid value: integer `-1`, expected u64"},
      {with(1, "\"updated_at\": 1.0"), "1.0", "invalid type: floating point `1.0`, expected u64"},
      {with(1, "\"updated_at\": 1e3"), "1e3", "invalid type: floating point `1e3`, expected u64"},
      {with(0, "\"size\": 01"), "\"size\": 0", "expected `,` or `}`"},
      {with(2, "\"fast_hash\": 5"), "\"fast_hash\": ", "invalid type: number, expected a string"},
      {with(3, "\"last_known_hash\": \"l\x01k\""), "\"last_known_hash\": \"l",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {with(4, "\"crdt_id\": \"\\x\""), "\"crdt_id\": \"\\x", "invalid escape"},
      {{plain[1], plain[2], plain[3], plain[4]}, "\"crdt_id\": \"id\"\n    }", "missing field `size`"},
  };
  for (const auto& f : faults) {
    const std::string text = saved_with_entry("a.md", f.members);
    auto parsed = SpaceManifest::from_json(text);
    ASSERT_FALSE(parsed) << text;
    // `find` takes the first match, so `at` has to be long enough not to occur earlier in the
    // text; the offset just behind it is turned into line and column.
    EXPECT_EQ(parsed.error(), error_at(text, text.find(f.at) + f.at.size(), f.message)) << text;
  }
  // `\xc3` opens a two-byte character and a quote follows instead of the second byte. This message
  // carries no line or column, unlike the faults above.
  auto bytes = SpaceManifest::from_json(saved_with_entry("a.md", with(2, "\"fast_hash\": \"f\xc3\"")));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "stream did not contain valid UTF-8");
}

TEST(Manifest, UnparseableFileIsUnreadableAfterFiveAttempts) {
  TempDir t;
  put_manifest(t.path(), R"({"space_id":"S","files":{},"deleted":{"x":{"content_hash":"h"}}})");
  log::Capture capture;
  std::vector<std::chrono::milliseconds> sleeps;
  // Five attempts have four pauses between them, each asked for as 2 ms and recorded here instead
  // of waited for.
  auto r = detail::load(t.path(), std::nullopt, count_sleeps(sleeps));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempts, 5u);
  // `rfind` with position 0 is a starts-with test. The prefix tells text that was read but did not
  // parse from text that could not be read, which gets `read: `.
  EXPECT_EQ(r.error().last_error.rfind("parse: ", 0), 0u) << r.error().last_error;
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(2)));
  EXPECT_EQ(capture.count_code("manifest_unreadable"), 1u);
  EXPECT_EQ(manifest_read_error(r.error()).message,
            "space-manifest.json exists but could not be read after 5 attempts: " + r.error().last_error);
  // `load_or_new` must hand the failure on. If it gave a new empty manifest instead, the caller's
  // next save would replace the damaged file and lose its content.
  auto with_new = SpaceManifest::load_or_new(t.path(), "S");
  ASSERT_FALSE(with_new);
  // Nothing overwrote the damaged file.
  EXPECT_EQ(testing::read_all(manifest_path(t.path())),
            R"({"space_id":"S","files":{},"deleted":{"x":{"content_hash":"h"}}})");
}

TEST(Manifest, InvalidUtf8IsUnreadableNotMissing) {
  TempDir t;
  // The byte `\xff` can occur nowhere in UTF-8, so this fails as `read: ` before parsing starts.
  put_manifest(t.path(), "{\"space_id\":\"S\xff\",\"files\":{}}");
  auto r = SpaceManifest::load(t.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().last_error.rfind("read: ", 0), 0u);
}

// Wherever the bad bytes sit (a value, a key, a skipped member, a long plain run, outside any
// string, or in a text that is broken anyway) the text is refused as no UTF-8, before any parse
// error; valid text beyond ASCII reads.
TEST(Manifest, TextThatIsNoUtf8IsRefusedAsSuchWhereverTheBytesSit) {
  const std::string long_run(40, 'a');
  // Lead bytes without their continuation, a three-byte character cut after two, an encoded
  // surrogate (`\xed\xa0\x80`) in the middle of a long run, and `\xff` outside strings. The last
  // text is also unfinished JSON, and still the encoding is what gets reported.
  const std::vector<std::string> bad = {
      "{\"space_id\":\"S\xff\",\"files\":{}}",
      "{\"space_id\":\"S\",\"files\":{\"a\xc3\":{\"size\":1,\"updated_at\":2}}}",
      "{\"space_id\":\"S\",\"files\":{},\"x\":[\"\xe2\x82\"]}",
      "{\"space_id\":\"" + long_run + "\xed\xa0\x80" + long_run + "\",\"files\":{}}",
      "{\"space_id\":\"S\",\"files\":{}}\xff",
      "{\"space_id\":\"S\",\"files\":{\xff",
  };
  for (const auto& text : bad) {
    auto r = SpaceManifest::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8") << text;
  }
  // The same long run around a two-byte and a four-byte character must pass, so the check refuses
  // bad sequences and not all bytes above 127.
  auto ok = SpaceManifest::from_json("{\"space_id\":\"" + long_run + "\xc3\xa9\xf0\x9f\x98\x80" + long_run +
                                     "\",\"files\":{}}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->space_id, long_run + "\xc3\xa9\xf0\x9f\x98\x80" + long_run);
}

TEST(Manifest, StringsReadTheSameWhereverTheirSpecialBytesFall) {
  // The string reader moves over many bytes at a time: a bad byte, a control character, an
  // escape or a character beyond ASCII is seen at every offset within and across those steps.
  for (std::size_t before = 0; before <= 40; ++before) {
    // The tail lengths lie at both ends of a step: nothing, a few bytes, just below, at and just
    // above 16, and one past 32. Together with the 41 lengths in front, the special byte also
    // comes close to the end of the string.
    for (std::size_t after : {0, 1, 7, 15, 16, 17, 33}) {
      const std::string a(before, 'a'), b(after, 'b');
      auto text = [](const std::string& id) { return "{\"space_id\":\"" + id + "\",\"files\":{}}"; };
      SCOPED_TRACE(std::to_string(before) + "/" + std::to_string(after));
      auto bad = SpaceManifest::from_json(text(a + "\xff" + b));
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
      auto control = SpaceManifest::from_json(text(a + "\x01" + b));
      ASSERT_FALSE(control);
      // Just the start of the message is compared, because the column after it changes with
      // `before`.
      EXPECT_TRUE(control.error().starts_with("control character (\\u0000-\\u001F) found while parsing a string"))
          << control.error();
      // The id holds two escapes followed by a raw two-byte character, so the reader has to go
      // from plain bytes to escapes and back to plain bytes.
      auto escaped = SpaceManifest::from_json(text(a + "\\\"\\n\xc3\xa9" + b));
      ASSERT_TRUE(escaped) << escaped.error();
      EXPECT_EQ(escaped->space_id, a + "\"\n\xc3\xa9" + b);
    }
  }
}

TEST(Manifest, MissingFileIsRetriedThenAbsent) {
  TempDir t;
  // With `.vorn` present, a missing manifest goes through all the attempts, which shows as four
  // pauses.
  fs::create_directories(t.path() / ".vorn");
  std::vector<std::chrono::milliseconds> sleeps;
  auto r = detail::load(t.path(), std::nullopt, count_sleeps(sleeps));
  // Absence is a success that holds an empty optional. Callers can tell it from an unreadable
  // file, which is an error.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(sleeps.size(), 4u);
  // No ".vorn" at all is also absence.
  TempDir bare;
  auto r2 = SpaceManifest::load(bare.path());
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->has_value());
}

TEST(Manifest, AFileThatAppearsDuringTheRetriesIsSimplyRead) {
  TempDir t;
  put_manifest(t.path(), "{\"space_id\":");  // caught mid-replace
  log::Capture capture;
  int sleeps = 0;
  // The pause callback plays the other writer. Attempts one and two see half a text, the second
  // pause puts the whole one in place, and attempt three reads it: two pauses, and no
  // `manifest_unreadable` since that is logged when the attempts run out.
  auto r = detail::load(t.path(), std::nullopt, [&](std::chrono::milliseconds) {
    if (++sleeps == 2) put_manifest(t.path(), R"({"space_id":"S","files":{}})");
  });
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->space_id, "S");
  EXPECT_EQ(sleeps, 2);
  EXPECT_FALSE(capture.has_code("manifest_unreadable"));
}

// `.vorn` must exist, or the directory iterator throws.
bool any_temp_left(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root / ".vorn"))
    if (e.path().filename().string().rfind(".vorn.tmp.", 0) == 0) return true;
  return false;
}

TEST(Manifest, AMissingFileBesideTemporariesThatAreNotThisSpacesManifestIsAbsent) {
  // A rename-based replace never removes the old file: leftovers of a cut-short write say
  // nothing about a lost manifest, and go.
  const std::string others = SpaceManifest{"OTHER", {}, {}, {}}.to_json();
  // One leftover does not parse; the other is a complete manifest whose id is not the one asked
  // for. Neither can stand in for the manifest of `S`.
  const std::string leftovers[] = {"half a manifest {\"space_id\"", others};
  for (const auto& leftover : leftovers) {
    TempDir t;
    testing::write_all(t.path() / ".vorn" / ".vorn.tmp.1234", leftover);
    testing::write_all(t.path() / ".vorn" / ".vorn.tmp.5678", leftover.substr(0, 10));
    log::Capture capture;
    auto r = SpaceManifest::load_or_new(t.path(), "S");
    ASSERT_TRUE(r);
    // The caller gets a new manifest in memory. One log entry covers both removed temporaries, and
    // nothing has been written in their place.
    EXPECT_EQ(*r, (SpaceManifest{"S", {}, {}, {}}));
    EXPECT_FALSE(capture.has_code("manifest_unreadable"));
    EXPECT_EQ(capture.count_code("manifest_temps_removed"), 1u);
    EXPECT_FALSE(any_temp_left(t.path()));
    EXPECT_FALSE(fs::exists(manifest_path(t.path())));
  }
  {  // without a workspace.json a plain load cannot tell whose a complete one is: it stays
    TempDir t;
    testing::write_all(t.path() / ".vorn" / ".vorn.tmp.1234", others);
    // An error and not absence: the complete manifest could belong to this space, and calling it
    // absent would let a new one take its place.
    EXPECT_FALSE(SpaceManifest::load(t.path()));
    EXPECT_TRUE(fs::exists(t.path() / ".vorn" / ".vorn.tmp.1234"));
    // Cut off in the middle, the same temporary can be nobody's whole manifest. It may go, and the
    // load reports absence.
    testing::write_all(t.path() / ".vorn" / ".vorn.tmp.1234", "{\"space_id\": \"OTH");
    auto r = SpaceManifest::load(t.path());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(any_temp_left(t.path()));
  }
}

TEST(Manifest, ALoadRemovesTemporariesOlderThanTheLock) {
  TempDir t;
  SpaceManifest m{"S", {{"a.md", FileMeta{1, 2, "f", "f", "id-1", ""}}}, {}, {}};
  ASSERT_TRUE(m.save(t.path()));
  const fs::path old_temp = t.path() / ".vorn" / ".vorn.tmp.old";
  const fs::path new_temp = t.path() / ".vorn" / ".vorn.tmp.new";
  testing::write_all(old_temp, "left by a writer that was killed");
  testing::write_all(new_temp, "changed after the lock was taken");
  // The time stamp is moved an hour ahead, so this temporary counts as newer than each lock taken
  // in the test, with no need to wait.
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(new_temp, later);
  {  // while another holder has the lock, it might be writing one: nothing goes
    auto lock = ManifestLock::acquire(t.path());
    ASSERT_TRUE(lock);
    // A second thread is needed because a load may work under a lock that its own thread holds, as
    // the end of this test does. The load itself still succeeds: the manifest is there, and just
    // the clean-up is skipped.
    std::thread other([&] { EXPECT_TRUE(SpaceManifest::load(t.path())); });
    other.join();
    EXPECT_TRUE(fs::exists(old_temp));
  }
  log::Capture capture;
  auto r = SpaceManifest::load(t.path());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, m);
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(new_temp));
  EXPECT_EQ(capture.count_code("manifest_temps_removed"), 1u);
  // Under this thread's own lock, the same.
  testing::write_all(old_temp, "again");
  auto lock = ManifestLock::acquire(t.path());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(SpaceManifest::load_or_new(t.path(), "S"));
  EXPECT_FALSE(fs::exists(old_temp));
}

// A child process saves a large manifest for the first time and is killed at a random moment;
// every load afterwards succeeds and leaves no temporary file behind.
TEST(Manifest, KillsDuringAFirstSaveNeverLeaveTheSpaceStuck) {
  TempDir t;
  // The space gets its own subdirectory, so the `ready-` and `go-` marker files stay outside it.
  const fs::path root = t.path() / "space";
  // A plain load reads the id from here. Without it, a complete temporary left by a kill could not
  // be matched to the space and the load would fail.
  testing::write_all(root / ".vorn" / "workspace.json", R"({"id":"S","name":"n","icon":"","created_at":"0"})");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kEntries = 20'000;  // the sanitizers make building and saving many times slower
#else
  constexpr int kEntries = 200'000;
#endif
  constexpr int kKills = 30;
  // The seed fixes the sequence of pauses, but the moment a kill really lands still depends on
  // scheduling.
  const char* given = std::getenv("VORN_KILL_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::printf("[ kill loop ] seed %u (set VORN_KILL_SEED to repeat)\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // A child builds its manifest, says so, and saves once told to; the next two build while the
  // current one is saved, killed and checked.
  auto ready = [&](int n) { return t.path() / ("ready-" + std::to_string(n)); };
  auto go = [&](int n) { return t.path() / ("go-" + std::to_string(n)); };
  std::map<int, pid_t> children;
  // A started child is entered in `children` at once, so the clean-up below knows about it
  // whatever happens next.
  auto spawn = [&](int n) {
    pid_t pid = testing::spawn_child("manifest-first-save",
                                     {root.string(), std::to_string(kEntries), ready(n).string(), go(n).string()});
    if (pid > 0) children[n] = pid;
    return pid > 0;
  };
  // Polls up to 120,000 times with at least 1 ms between, so two minutes or more. The final check
  // decides the result, so running out of time returns false.
  auto wait_ready = [&](int n) {
    for (int i = 0; i < 120'000 && !fs::exists(ready(n)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fs::exists(ready(n));
  };
  // Waiting after the kill makes sure the process is gone before the directory is examined. The
  // entry is erased last, so that no pid is signalled again after it was reaped and might belong
  // to another process.
  auto end_child = [&](int n) {
    ::kill(children.at(n), SIGKILL);
    testing::wait_child(children.at(n));
    children.erase(n);
  };
  struct Reaper {  // no child outlives a failed assertion
    // A failed `ASSERT` returns from the test, and this destructor then ends the children still
    // listed. It is declared after `children` and `end_child`, so it runs while both still exist.
    std::function<void()> all;
    ~Reaper() { all(); }
  } reaper{[&] {
    while (!children.empty()) end_child(children.begin()->first);
  }};

  // One save to the end tells how long a save takes here.
  ASSERT_TRUE(spawn(-1));
  ASSERT_TRUE(wait_ready(-1));
  // Children 0 and 1 are started before the clock, so the measured save may compete with two
  // builders just as the later saves do.
  ASSERT_TRUE(spawn(0));
  ASSERT_TRUE(spawn(1));
  const auto started = std::chrono::steady_clock::now();
  testing::write_all(go(-1), "");
  // Exit code 0 means that this save ran to its end. The measured time also includes the child
  // noticing its go file and exiting.
  ASSERT_EQ(testing::wait_child(children.at(-1)), 0);
  children.erase(-1);
  const auto save_time = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(fs::exists(manifest_path(root)));
  // Removed so that the next child again makes a first save, with no older manifest to fall back
  // on.
  fs::remove(manifest_path(root));

  // Pauses run from 0 to 110 % of the measured time, so kills can land before, during and after
  // the save. A save of 200 ms gives 0 to 220,000 microseconds.
  std::uniform_int_distribution<std::int64_t> pause(
      0, std::chrono::duration_cast<std::chrono::microseconds>(save_time).count() * 11 / 10);
  int cut_short = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ASSERT_TRUE(wait_ready(kill)) << "the child never got its manifest built";
    // Keeps two children building ahead. Children 0 and 1 exist already, so the last one started
    // here is number 29, at kill 27.
    if (kill + 2 < kKills) {
      ASSERT_TRUE(spawn(kill + 2));
    }
    testing::write_all(go(kill), "");
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    end_child(kill);
    // Looked at before the load, because the load finishes or removes what the kill left and the
    // count would then miss it.
    const bool saved = fs::exists(manifest_path(root));
    cut_short += (!saved && any_temp_left(root)) ? 1 : 0;
    auto loaded = SpaceManifest::load(root);
    EXPECT_TRUE(loaded) << (loaded ? std::string() : loaded.error().last_error);
    // Absence is a fair result when the kill came too early. If there is a manifest, though, it
    // must have all its entries.
    if (loaded && loaded->has_value()) {
      EXPECT_EQ((*loaded)->files.size(), static_cast<std::size_t>(kEntries));
    }
    EXPECT_FALSE(any_temp_left(root));
    fs::remove(manifest_path(root));
  }
  std::printf("[ kill loop ] %d of %d kills left a partial first save\n", cut_short, kKills);
}

TEST(Manifest, InterruptedFirstSaveIsFinished) {
  SpaceManifest m{"S", {{"a.md", FileMeta{1, 2, "f", "f", "id-1", ""}}}, {}, {}};
  {  // load_or_new knows the id from its caller
    TempDir t;
    // A complete temporary with the right id and no manifest beside it is the state just before
    // the final rename. The load completes that step, logs it as recovered and leaves no
    // temporary.
    testing::write_all(t.path() / ".vorn" / ".vorn.tmp.1234", m.to_json());
    log::Capture capture;
    auto lock = ManifestLock::acquire(t.path());
    ASSERT_TRUE(lock);
    auto r = SpaceManifest::load_or_new(t.path(), "S");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, m);
    EXPECT_EQ(capture.count_code("manifest_write_recovered"), 1u);
    EXPECT_FALSE(capture.has_code("manifest_unreadable"));
    EXPECT_EQ(testing::read_all(manifest_path(t.path())), m.to_json());
    EXPECT_FALSE(fs::exists(t.path() / ".vorn" / ".vorn.tmp.1234"));
  }
  {  // a plain load takes the id from workspace.json and the lock for itself
    TempDir t;
    // The id here equals the one in the temporary, which is what lets a load without an id from
    // its caller adopt it.
    testing::write_all(t.path() / ".vorn" / "workspace.json", R"({"id":"S","name":"n","icon":"","created_at":"0"})");
    testing::write_all(t.path() / ".vorn" / ".vorn.tmp.1234", m.to_json());
    auto r = SpaceManifest::load(t.path());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, m);
    EXPECT_TRUE(fs::exists(manifest_path(t.path())));
  }
  {  // while another holder has the lock, it might be mid-write: refuse, touch nothing
    TempDir t;
    testing::write_all(t.path() / ".vorn" / ".vorn.tmp.1234", m.to_json());
    auto lock = ManifestLock::acquire(t.path());
    ASSERT_TRUE(lock);
    // A default-built `expected` holds a value, so the later `EXPECT_FALSE(r)` can pass only if
    // the thread really stored an error.
    std::expected<std::optional<SpaceManifest>, ManifestUnreadable> r;
    std::thread other([&] { r = SpaceManifest::load(t.path()); });
    other.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(fs::exists(t.path() / ".vorn" / ".vorn.tmp.1234"));
  }
}

TEST(Manifest, RecordDeletion) {
  SpaceManifest m{"S", {}, {}, {}};
  m.files["a"] = FileMeta{1, 1, "", "", "id", ""};
  const std::uint8_t hash[] = {0xab, 0x01};
  // The bytes are stored as lowercase hex, 0xab 0x01 becoming `ab01`. The file entry moves out of
  // `files`, and the new record starts with no confirmations.
  m.record_deletion("a", std::span<const std::uint8_t>(hash), 10);
  EXPECT_FALSE(m.files.count("a"));
  EXPECT_EQ(m.deleted.at("a"), (DeletionRecord{"ab01", 10, {}}));
  m.files["a"] = FileMeta{};
  // With no hash given, the existing record stays whole: its time remains 10 and does not become
  // 20. The file entry goes all the same.
  m.record_deletion("a", std::nullopt, 20);  // keeps the known hash
  EXPECT_FALSE(m.files.count("a"));
  EXPECT_EQ(m.deleted.at("a"), (DeletionRecord{"ab01", 10, {}}));
  // With neither a hash nor an earlier record, one is still made, with an empty hash, so that the
  // deletion is not lost.
  m.record_deletion("b", std::nullopt, 30);
  EXPECT_EQ(m.deleted.at("b"), (DeletionRecord{"", 30, {}}));
  m.deleted["a"].confirmed_by.insert("p");
  // The span covers one byte, hence `ab`. The confirmation by `p` was for the old content, and
  // replacing the record drops it.
  m.record_deletion("a", std::span<const std::uint8_t>(hash, 1), 40);  // a known hash replaces the record
  EXPECT_EQ(m.deleted.at("a"), (DeletionRecord{"ab", 40, {}}));
}

TEST(Manifest, DiagnosticsCountParsesAndSaves) {
  TempDir t;
  log::Capture capture;
  SpaceManifest m{"S", {}, {}, {}};
  ASSERT_TRUE(m.save(t.path()));
  ASSERT_TRUE(SpaceManifest::load(t.path()));
  ASSERT_TRUE(SpaceManifest::load(t.path()));
  // One save and two loads: a save counts no parse, and `parse_bytes` adds up the full text length
  // of each load.
  auto s = manifest_stats(t.path());
  EXPECT_EQ(s.saves, 1u);
  EXPECT_EQ(s.parses, 2u);
  EXPECT_EQ(s.parse_bytes, 2 * m.to_json().size());
  EXPECT_EQ(capture.count_code("manifest_parsed"), 2u);
  EXPECT_EQ(capture.count_code("manifest_serialised"), 1u);
}

// Loading, adding and saving happen under one lock. If it were taken just for the save, two
// writers could start from the same manifest and the later save would drop the other's file. The
// lock ends with each round, so the writers can interleave.
void add_files_under_lock(const fs::path& root, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    auto lock = ManifestLock::acquire(root);
    ASSERT_TRUE(lock);
    auto m = SpaceManifest::load_or_new(root, "S");
    ASSERT_TRUE(m);
    m->files[prefix + std::to_string(i)] = FileMeta{};
    ASSERT_TRUE(m->save(root));
  }
}

TEST(Manifest, LockSerialisesThreadsAndProcesses) {
  TempDir t;
  constexpr int kEach = 100;
  // The two processes and the two threads below use different prefixes, so no writer can hide
  // another's lost entry by adding the same key.
  pid_t p1 = testing::spawn_child("manifest-add", {t.path().string(), "p1-", std::to_string(kEach)});
  pid_t p2 = testing::spawn_child("manifest-add", {t.path().string(), "p2-", std::to_string(kEach)});
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  std::thread a([&] { add_files_under_lock(t.path(), "t1-", kEach); });
  std::thread b([&] { add_files_under_lock(t.path(), "t2-", kEach); });
  a.join();
  b.join();
  EXPECT_EQ(testing::wait_child(p1), 0);
  EXPECT_EQ(testing::wait_child(p2), 0);
  auto m = SpaceManifest::load(t.path());
  ASSERT_TRUE(m && m->has_value());
  // 4 * 100 = 400 entries; a smaller number would mean that some save overwrote another's work.
  // The loop below then names the entries that are missing.
  EXPECT_EQ((*m)->files.size(), 4u * kEach);
  for (const char* prefix : {"p1-", "p2-", "t1-", "t2-"}) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE((*m)->files.count(prefix + std::to_string(i))) << prefix << i;
  }
  // The lock file stays, no temporary is left.
  EXPECT_TRUE(fs::exists(t.path() / ".vorn" / "space-manifest.lock"));
  for (const auto& e : fs::directory_iterator(t.path() / ".vorn"))
    EXPECT_NE(e.path().filename().string().rfind(".vorn.tmp.", 0), 0u);
}

}  // namespace
}  // namespace vorn::workspace
