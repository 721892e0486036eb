/*
 * Turns JSON text into the plain Json tree that tests read. ParseJson lets nlohmann-json parse the
 * whole text, and From then copies the result node by node, so the returned value does not depend
 * on the parser's own tree. Lookups on the tree never fail: a missing member reads as null.
 */
#include "support/json.h"

#include <nlohmann/json.hpp>

namespace qv::test {
namespace {

// Recurses once per nesting level. Only the field matching the kind is filled; the others keep
// their defaults.
Json From(const nlohmann::json& j) {
  Json out;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      break;
    case nlohmann::json::value_t::boolean:
      out.kind = Json::Kind::kBool;
      out.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out.kind = Json::Kind::kNumber;
      // All numbers become double, so integers beyond 2^53 may be rounded: 9007199254740993 reads
      // as 9007199254740992.
      out.number = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      out.kind = Json::Kind::kString;
      out.string = j.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      out.kind = Json::Kind::kArray;
      for (const auto& e : j) out.array.push_back(From(e));
      break;
    case nlohmann::json::value_t::object:
      out.kind = Json::Kind::kObject;
      for (const auto& [key, value] : j.items()) out.object.emplace(key, From(value));
      break;
    default:  // binary values and the parser's own "discarded": never in a text
      break;
  }
  return out;
}

}  // namespace

const Json& Json::operator[](const std::string& key) const {
  // One shared null outlives each call, so the returned reference stays valid and lookups can be
  // chained through missing members. Use has() to tell a missing member from one that is null.
  static const Json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : it->second;
}

std::optional<Json> ParseJson(const std::string& text) {
  // Strict: ill-formed UTF-8, a lone surrogate or anything after the value is no JSON.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The text "null" is a valid value and gives a null Json, not an empty optional.
  if (j.is_discarded()) return std::nullopt;
  return From(j);
}

}  // namespace qv::test
