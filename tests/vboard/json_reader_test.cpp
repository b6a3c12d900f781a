// The JSON reader of the board's input files: one-line errors that name the
// file, the JSON path and what is wrong, for the document and for each field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "vboard/error.h"
#include "vboard/json_reader.h"

namespace {

using json = nlohmann::json;

// Turns the outcome of a read into text that can be compared: the message of a vb::Error, or
// "(accepted)" if nothing was thrown. Any other exception passes through and fails the test, so an
// error of the JSON library must have been converted by the reader.
std::string ErrorOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const vb::Error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(JsonReader, NamesTheFileAndThePlaceOfBadJson) {
  const vb::JsonReader r("in.json");
  // Columns count from 1, and the '}' is the eighth character of the second line. For the overflow
  // below, the column is that of the number's last digit: a space, then 1e400 in columns 2 to 6.
  EXPECT_EQ(ErrorOf([&] { r.parse("{\n  \"a\": }"); }),
            "in.json: not valid JSON: parse error at line 2, column 8: syntax error while parsing value - unexpected "
            "'}'; expected '[', '{', or a literal");
  // Well-formed, but a number beyond the range of double: the place is found too.
  EXPECT_EQ(ErrorOf([&] { r.parse("{\"a\": [1,\n 1e400]}"); }),
            "in.json: not valid JSON: line 2, column 6: number overflow parsing '1e400'");
  EXPECT_EQ(r.parse("{\"a\": 1}")["a"], 1);
}

TEST(JsonReader, ChecksEachFieldsTypeAndRange) {
  const vb::JsonReader r("in.json");
  const json doc = json::parse(R"({"n": 2.5, "w": 3, "big": 18446744073709551615, "neg": -1, "s": "", "o": {"x": 1}})");
  EXPECT_EQ(r.number(doc["n"], "n", 0, 3), 2.5);
  EXPECT_EQ(ErrorOf([&] { r.number(doc["n"], "n", 0, 2); }), "in.json: n: 2.5 is outside 0 to 2");
  EXPECT_EQ(ErrorOf([&] { r.number(doc["n"], "n", 0, 3, true); }), "in.json: n: 2.5 is not a whole number");
  // The bounds are inclusive: 3 is accepted with an upper limit of 3.
  EXPECT_EQ(r.number(doc["w"], "w", 0, 3, true), 3);
  EXPECT_EQ(ErrorOf([&] { r.number(doc["s"], "s", 0, 3); }), "in.json: s: must be a number");
  // This is 2^64 - 1, which a double would round to 2^64, so it must be read as an integer.
  EXPECT_EQ(r.unsigned_number(doc["big"], "big"), UINT64_MAX);
  EXPECT_EQ(ErrorOf([&] { r.unsigned_number(doc["neg"], "neg"); }), "in.json: neg: must be a whole number of 0 or more");
  EXPECT_EQ(ErrorOf([&] { r.unsigned_number(doc["n"], "n"); }), "in.json: n: must be a whole number of 0 or more");
  // An empty string passes unless the last argument is true. The third argument is the wording
  // used after "must be".
  EXPECT_EQ(r.string(doc["s"], "s", "a name"), "");
  EXPECT_EQ(ErrorOf([&] { r.string(doc["s"], "s", "a non-empty name", true); }), "in.json: s: must be a non-empty name");
  EXPECT_EQ(ErrorOf([&] { r.string(doc["w"], "w", "a name"); }), "in.json: w: must be a name");
  // An empty path stands for the document itself and leaves no path in the message.
  EXPECT_EQ(r.field(doc, "", "w"), 3);
  EXPECT_EQ(ErrorOf([&] { r.field(doc["o"], "o", "y"); }), "in.json: o: missing 'y'");
  EXPECT_EQ(ErrorOf([&] { r.field(doc["w"], "w", "y"); }), "in.json: w: must be an object");
  // The list names what is allowed, not what is required: 'y' is absent and that is fine.
  r.only(doc["o"], "o", {"x", "y"});
  // The library keeps keys sorted, so 'big' is reported first although 'w' comes earlier in the
  // text.
  EXPECT_EQ(ErrorOf([&] { r.only(doc, "", {"n"}); }), "in.json: unknown field 'big'");
  EXPECT_EQ(ErrorOf([&] { r.only(doc["n"], "n", {"x"}); }), "in.json: n: must be an object");
}

TEST(JsonReader, QuotesTextOnOneLine) {
  EXPECT_EQ(vb::JsonReader::quoted("a\nb'c"), "'a\\nb'c'");
  // A lone 0xff is not valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(vb::JsonReader::quoted(std::string("\xff", 1)), "'\xEF\xBF\xBD'");
}

}  // namespace
