// What the tests read of a program's JSON output, field by field (parsed by nlohmann-json).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  bool is_null() const { return kind == Kind::kNull; }
  bool has(const std::string& key) const { return object.count(key) != 0; }
  // The member `key` of an object; a null value when there is none.
  const Json& operator[](const std::string& key) const;
};

// The value of the whole text, or nothing when it is not one JSON value.
std::optional<Json> ParseJson(const std::string& text);

}  // namespace qv::test
