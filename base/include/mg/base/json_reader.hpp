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
// Values read into targets nest at most 128 deep (targets describe no deeper shape); a skipped
// value may nest to any depth, and is still checked to be well-formed. Reading takes time linear
// in the length of the text whatever the depth, and the text is never changed.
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
#include <type_traits>

#include "mg/base/error.hpp"

namespace mg::json {

struct Target;

// One field of a record: its key in the document and where its value goes in the record object
// at `record`.
struct Field {
  std::string_view name;
  Target (*target)(void* record);
};

// A record: its name for messages ("struct {name}") and its fields in declared order (at most 64).
// With `defaults` a field the document leaves out keeps the value it had.
struct RecordType {
  std::string_view name;
  std::span<const Field> fields;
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

// The target a member's type names: a text, an optional text, a flag or an integer.
inline Target target_of(std::string& v) {
  return string(v);
}
inline Target target_of(std::optional<std::string>& v) {
  return optional_string(v);
}
inline Target target_of(bool& v) {
  return boolean(v);
}
inline Target target_of(std::uint64_t& v) {
  return u64(v);
}
inline Target target_of(std::uint32_t& v) {
  return u32(v);
}

namespace detail {
template <typename M>
struct MemberOf;
template <typename Record, typename Value>
struct MemberOf<Value Record::*> {
  using record = Record;
};
}  // namespace detail

// The field `name`, read into the data member `Member` (`&Record::member`) through `Make`, a
// function of the form `Target f(Value&)`; without one, through the target its type names.
template <auto Member, auto Make = nullptr>
constexpr Field field(std::string_view name) {
  return {name, [](void* object) -> Target {
            auto& value =
                static_cast<typename detail::MemberOf<decltype(Member)>::record*>(object)->*Member;
            if constexpr (std::is_null_pointer_v<decltype(Make)>) {
              return target_of(value);
            } else {
              return Make(value);
            }
          }};
}

// Reads `text`, which must be exactly one JSON value, into `root`.
Status read(std::string_view text, Target root);

}  // namespace mg::json
