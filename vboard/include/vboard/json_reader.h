// Reading the JSON input files of the board's tools (touch scenarios, sweep
// plans): the text parsed, and fields taken with their type and range checked.
// Every error is one vb::Error line "NAME: WHERE: WHAT": the file, the JSON path
// of the value ("events[3].touch"; empty for the document itself) and what is
// wrong with it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

namespace vb {

class JsonReader {
 public:
  using json = nlohmann::json;

  explicit JsonReader(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // The document; "NAME: not valid JSON: line L, column C: ..." when it is not
  // JSON, or holds a number beyond the range of double.
  json parse(const std::string& text) const;

  [[noreturn]] void fail(const std::string& where, const std::string& what) const;

  // An object whose fields are all among `fields`.
  void only(const json& object, const std::string& where, std::initializer_list<const char*> fields) const;
  // A finite number from lo to hi; with `whole`, also a whole number.
  double number(const json& v, const std::string& where, double lo, double hi, bool whole = false) const;
  // A whole number of 0 or more, to the full 64 bits (read without a detour
  // through double).
  uint64_t unsigned_number(const json& v, const std::string& where) const;
  // The field `field` of an object; "missing 'FIELD'" when it has none.
  const json& field(const json& object, const std::string& where, const char* field) const;
  // A string; with `non_empty`, one of at least one character.
  std::string string(const json& v, const std::string& where, const std::string& what_it_is,
                     bool non_empty = false) const;

  // A text from the file in single quotes, escaped as in JSON, so that one with a
  // line break or another control character still gives a one-line message.
  static std::string quoted(const std::string& text);

 private:
  std::string name_;
};

}  // namespace vb
