/*
 * Checks the JSON writer's exact output, pretty and compact, and the parsers that feed it.
 * Expected texts are compared byte for byte, so member order, spacing, escapes and number format
 * are all fixed here. The strict parser is checked for what it refuses and for the wording of its
 * errors.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/json.hpp"

using vorn::util::Json;

// Members come out in the order they were added, not sorted, and an empty object or array stays on
// one line even in the pretty form.
TEST(JsonWriter, PrettyLayoutOfNestedRecord) {
  Json v = Json::object();
  v["space_id"] = "S";
  v["files"] = Json::object();
  v["list"] = Json::array();
  Json inner = Json::object();
  inner["name"] = "ü";
  inner["n"] = 3;
  inner["tags"] = Json::array({"a", "b"});
  v["nested"] = inner;
  EXPECT_EQ(vorn::util::write_json_pretty(v),
            "{\n"
            "  \"space_id\": \"S\",\n"
            "  \"files\": {},\n"
            "  \"list\": [],\n"
            "  \"nested\": {\n"
            "    \"name\": \"ü\",\n"
            "    \"n\": 3,\n"
            "    \"tags\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, CompactFormAndStringEscapes) {
  Json v = Json::object();
  v["t"] = std::string("q\"b\\ \b\t\n\f\r\x01\x1f/é\x7f");
  v["a"] = Json::array({1, true, nullptr});
  v["e"] = Json::object();
  EXPECT_EQ(vorn::util::write_json_compact(v),
            "{\"t\":\"q\\\"b\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f/é\x7f\",\"a\":[1,true,null],\"e\":{}}");
}

// The escaper looks for the bytes to escape several at a time: each byte kind at every place
// of a text longer than one step gives the same text as escaping byte by byte.
TEST(JsonWriter, EscapesFoundAtEveryPlace) {
  auto one_by_one = [](const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\x01') out += "\\u0001";
      else if (c == '\x1f') out += "\\u001f";
      else out += static_cast<char>(c);
    }
    return out + "\"";
  };
  // Besides bytes to escape, the list holds their neighbours, which must stay as they are: '!' and
  // '#' surround the quote, '[' and ']' surround the backslash, and space follows the last control
  // character, 0x1f. 0x80 and 0xff have the top bit set, where a signed comparison would take them
  // for small values.
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff', '!', '#', '[', ']'}) {
    // The lengths lie around multiples of eight, so the special byte also lands in a leftover
    // tail, as at index 8 of 9.
    for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 23u}) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string s(len, 'a');
        s[at] = special;
        if (at + 2 < len) s[at + 2] = '"';  // a second match later in the same step
        std::string out;
        vorn::util::append_json_string(out, s);
        EXPECT_EQ(out, one_by_one(s)) << int(special) << " at " << at << " of " << len;
      }
    }
  }
}

TEST(JsonWriter, ParsedMemberOrderIsKept) {
  auto r = vorn::util::parse_json(R"({"z":1,"a":2.5,"m":[]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(vorn::util::write_json_compact(*r), R"({"z":1,"a":2.5,"m":[]})");
  EXPECT_FALSE(vorn::util::parse_json("{").has_value());
}

// Whole numbers keep a ".0" so they still read as doubles. Plain notation covers 0.00001 and 1e15,
// while 1e-6 and 1e16 already use an exponent. JSON has no infinity or NaN, so those become null.
TEST(JsonWriter, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::util::format_json_double(c.value), c.text) << c.text;
    // Null cannot be read back as a double, so such values are left out. Since -0.0 equals 0.0,
    // only the text comparison above notices a lost sign.
    if (std::isfinite(c.value)) {
      // The text reads back to the same double.
      EXPECT_EQ(Json::parse(vorn::util::format_json_double(c.value)).get<double>(), c.value) << c.text;
    }
  }
  Json v = Json::array({3.0, 0.5});
  EXPECT_EQ(vorn::util::write_json_compact(v), "[3.0,0.5]");
}

TEST(JsonStrict, RefusesRepeatedKeysAndTrailingText) {
  using vorn::util::parse_json_strict;
  using vorn::util::RepeatedKeys;
  auto ok = parse_json_strict(R"({"a": {"b": 1}, "c": [{"b": 2}]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["c"][0]["b"], 2);
  // Both keys repeat, but the error names the one whose repeat comes first in the text, here a.
  auto top = parse_json_strict(R"({"a": 1, "b": 2, "a": 3, "b": 4})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "duplicate field `a`");
  const char* nested = R"({"x": {"k": 1, "k": 2}, "y": [{"j": 1, "j": 2}]})";
  EXPECT_EQ(parse_json_strict(nested).error(), "duplicate field `k`");
  // RefuseAtTop accepts repeats inside nested objects; the next line shows that it still refuses
  // them in the outermost one.
  EXPECT_TRUE(parse_json_strict(nested, RepeatedKeys::RefuseAtTop));
  EXPECT_FALSE(parse_json_strict(R"({"a": 1, "a": 1})", RepeatedKeys::RefuseAtTop));
  // The same key in two sibling objects is no repeat.
  EXPECT_TRUE(parse_json_strict(R"([{"a": 1}, {"a": 2}])"));
  for (const char* bad : {"{\"a\": 1} x", "", "{\"a\": }", "[1,]"}) {
    auto r = parse_json_strict(bad);
    ASSERT_FALSE(r) << bad;
    // Broken syntax must be reported as a parse error, distinct from the duplicate field message.
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}
