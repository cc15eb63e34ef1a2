// Strict reading of JSON documents straight into records, in one pass over the bytes and without
// building a document tree first.
//
// A document is one JSON value, optionally surrounded by white space (space, tab, line feed,
// carriage return); anything else after it, a byte-order mark or a comment refuses it. Strings must
// be UTF-8 and free of raw control characters. What the value may be is described by a `Target`:
//
// - a text (`string`): a JSON string only; an optional text (`optional_string`): a JSON string,
//   or null for none;
// - a flag (`boolean`): true or false only;
// - an unsigned integer (`u64`, `u32`): a JSON number written as an integer (no sign, fraction or
//   exponent) within the width; anything else is refused;
// - a record (`record`): either a JSON object whose keys name the record's fields in any order
//   (unknown keys are skipped with their values, which must still be well-formed; a field given
//   twice is refused at its second key; every field is required), or a JSON array of exactly one
//   value per field in declared order. A record type with `defaults` set takes missing fields as
//   they were before the read: its object may leave any field out, and its array may end early;
// - a list (`list`): a JSON array of elements, each read into a fresh element;
// - a map (`map`): a JSON object, each value read into the entry of its key (a key given twice
//   keeps the later value);
// - `skip`: any well-formed value, ignored.
//
// Values nest at most 128 deep, skipped ones included.
//
// The first error ends the read. Its message names what was wrong, in the manner of
// "invalid type: floating point `1.0`, expected u64", followed by " at line L column C": the
// 1-based line and byte column at which reading stopped. What was filled in before the error is
// left as it is; callers hand out no partial record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::json {

struct Target;

// A record: its name for messages ("struct {name}") and its fields in declared order (at most 64).
// `field` gives the target of one field of the record object at `record`. With `defaults` a field
// the document leaves out keeps the value it had.
struct RecordType {
  std::string_view name;
  std::span<const std::string_view> fields;
  Target (*field)(void* record, std::size_t index);
  bool defaults = false;
};

// Where one JSON value goes.
struct Target {
  enum class Kind : std::uint8_t {
    skip,
    string,
    optional_string,
    boolean,
    u64,
    u32,
    record,
    list,
    map
  };

  Kind kind = Kind::skip;
  void* object = nullptr;
  const RecordType* record = nullptr;  // Kind::record
  // Kind::list: appends a fresh element and gives its target (the key is empty).
  // Kind::map: makes the entry of `key` fresh, replacing any earlier one, and gives its target.
  Target (*element)(void* container, std::string_view key) = nullptr;
};

inline Target skip() {
  return {};
}
inline Target string(std::string& text) {
  return {Target::Kind::string, &text};
}
inline Target optional_string(std::optional<std::string>& text) {
  return {Target::Kind::optional_string, &text};
}
inline Target boolean(bool& value) {
  return {Target::Kind::boolean, &value};
}
inline Target u64(std::uint64_t& value) {
  return {Target::Kind::u64, &value};
}
inline Target u32(std::uint32_t& value) {
  return {Target::Kind::u32, &value};
}
inline Target record(void* object, const RecordType& type) {
  return {Target::Kind::record, object, &type};
}

// A list read into a container with emplace_back() (a std::vector), each element through
// `ElementTarget`, a function of the form `Target f(Element&)`.
template <auto ElementTarget, typename List>
Target list(List& list) {
  return {Target::Kind::list, &list, nullptr, [](void* c, std::string_view) -> Target {
            return ElementTarget(static_cast<List*>(c)->emplace_back());
          }};
}

// A map with text keys (std::map or std::unordered_map of std::string), each value through
// `ValueTarget`, a function of the form `Target f(Value&)`.
template <auto ValueTarget, typename Map>
Target map(Map& map) {
  return {Target::Kind::map, &map, nullptr, [](void* c, std::string_view key) -> Target {
            auto& m = *static_cast<Map*>(c);
            auto it = m.insert_or_assign(std::string(key), typename Map::mapped_type{}).first;
            return ValueTarget(it->second);
          }};
}

// Reads `text`, which must be exactly one JSON value, into `root`.
Status read(std::string_view text, Target root);

}  // namespace mg::json
