/*
 * Produces JSON text with object keys sorted at every depth, so values that differ only in key
 * order serialize to the same text.
 */
#include "mg/base/json_util.hpp"

#include <algorithm>
#include <vector>

namespace mg {

namespace json = boost::json;

json::value sorted_keys(const json::value& v) {
  if (auto* arr = v.if_array()) {
    json::array out;
    out.reserve(arr->size());
    for (const auto& e : *arr)
      out.push_back(sorted_keys(e));
    return out;
  }
  if (auto* obj = v.if_object()) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(obj->size());
    for (const auto& kv : *obj)
      members.push_back(&kv);
    // Keys compare as raw bytes, and the stable sort keeps members with equal keys in their
    // original order.
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    json::object out;
    out.reserve(members.size());
    for (auto* kv : members)
      out.emplace(kv->key(), sorted_keys(kv->value()));
    return out;
  }
  return v;
}

std::string to_json_text(const json::value& v) {
  return json::serialize(sorted_keys(v));
}

}  // namespace mg
