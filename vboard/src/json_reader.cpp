/*
 * Parses JSON text and checks its values, turning each failure into an Error that starts with the
 * reader's name and, where given, the place in the document. The checking methods all report
 * through fail(), which throws, so the code after a check can rely on it. Syntax errors carry
 * their position in the parser's message; for other parse failures the text is scanned a second
 * time to find it.
 */
#include "vboard/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vboard/error.h"

namespace vb {

namespace {

using json = nlohmann::json;

// Where the JSON parser stops on the text: a scan that builds nothing and records the
// byte position of the first error (json::parse reports it only for syntax errors).
class ErrorPosition : public nlohmann::json_sax<json> {
 public:
  size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&, const json::exception&) override {
    // Returning false ends the scan, so the first error's position is the one kept.
    position = at;
    return false;
  }
};

size_t error_position(const std::string& text) {
  ErrorPosition scan;
  json::sax_parse(text, &scan);
  return scan.position;
}

// "line L, column C" of the character before a byte position (1-based, as the JSON parser counts).
std::string place(const std::string& text, size_t position) {
  const size_t end = std::min(position, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, end - line_start);
}

}  // namespace

json JsonReader::parse(const std::string& text) const {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." -> from "parse error"
    std::string what = e.what();
    // The tag in front spells parse_error with an underscore, so this search passes over it and
    // finds the readable part.
    const auto at = what.find("parse error");
    fail("", "not valid JSON: " + (at == std::string::npos ? what : what.substr(at)));
  } catch (const json::exception& e) {
    // Well-formed but not representable, such as a number beyond the range of double:
    // "[json.exception.out_of_range.406] number overflow parsing '1e400'", without a place.
    std::string what = e.what();
    const auto tag_end = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) what = what.substr(tag_end + 2);
    fail("", fmt::format("not valid JSON: {}: {}", place(text, error_position(text)), what));
  }
}

void JsonReader::fail(const std::string& where, const std::string& what) const {
  throw Error(where.empty() ? fmt::format("{}: {}", name_, what) : fmt::format("{}: {}: {}", name_, where, what));
}

// Refuses a misspelt or unknown field instead of ignoring it; absent fields are not noticed here
// but in field().
void JsonReader::only(const json& object, const std::string& where, std::initializer_list<const char*> fields) const {
  if (!object.is_object()) fail(where, "must be an object");
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::none_of(fields.begin(), fields.end(), [&](const char* f) { return key == f; })) {
      fail(where, fmt::format("unknown field {}", quoted(key)));
    }
  }
}

double JsonReader::number(const json& v, const std::string& where, double lo, double hi, bool whole) const {
  if (!v.is_number()) fail(where, "must be a number");
  const double d = v.get<double>();
  // Both bounds are allowed values. NaN needs the isfinite() test, as it compares false with
  // either bound.
  if (!std::isfinite(d) || d < lo || d > hi) fail(where, fmt::format("{} is outside {} to {}", d, lo, hi));
  if (whole && d != std::floor(d)) fail(where, fmt::format("{} is not a whole number", d));
  return d;
}

uint64_t JsonReader::unsigned_number(const json& v, const std::string& where) const {
  // Takes only what the parser stored as an unsigned integer: -1 and 2.0 are both refused. The
  // value never passes through double, so large ones keep all 64 bits.
  if (!v.is_number_unsigned()) fail(where, "must be a whole number of 0 or more");
  return v.get<uint64_t>();
}

// The reference points into the object and is valid only as long as that object is.
const json& JsonReader::field(const json& object, const std::string& where, const char* name) const {
  if (!object.is_object()) fail(where, "must be an object");
  const auto it = object.find(name);
  if (it == object.end()) fail(where, fmt::format("missing '{}'", name));
  return *it;
}

// The text in what_it_is completes the sentence "must be ...", so it should read like "a non-empty
// string".
std::string JsonReader::string(const json& v, const std::string& where, const std::string& what_it_is,
                               bool non_empty) const {
  if (!v.is_string() || (non_empty && v.get<std::string>().empty())) fail(where, "must be " + what_it_is);
  return v.get<std::string>();
}

std::string JsonReader::quoted(const std::string& text) {
  // Dumping as JSON escapes line breaks and control characters, which keeps the message on one
  // line, and replaces invalid UTF-8 where the default would throw. The outer double quotes are
  // then swapped for single ones.
  const std::string literal = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  return "'" + literal.substr(1, literal.size() - 2) + "'";
}

}  // namespace vb
