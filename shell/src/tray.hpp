// The tray icon with its menu. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "mg/shell/application.hpp"

namespace mg::shell {

class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(const std::string& identifier, TraySpec spec);
  ~Tray();

  struct State;

 private:
  Tray() = default;
  std::unique_ptr<State> state_;
};

}  // namespace mg::shell
