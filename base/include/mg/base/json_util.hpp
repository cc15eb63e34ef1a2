// JSON helpers shared by the layers: members in ascending key order, and compact text.
#pragma once

#include <boost/json.hpp>
#include <string>

namespace mg {

// A copy of `v` whose objects, at every depth, list their members in ascending key order
// (compared as bytes).
boost::json::value sorted_keys(const boost::json::value& v);

// Compact JSON text of `v` with object members in ascending key order.
std::string to_json_text(const boost::json::value& v);

}  // namespace mg
