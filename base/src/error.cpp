/*
 * Renders an error's chain of messages as one colon-separated line.
 */
#include "mg/base/error.hpp"

namespace mg {

std::string Error::full() const {
  std::string out = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace mg
