// The launcher core's view of the window framework, carried by the shell.
#pragma once

#include <atomic>

#include "core/window_framework.hpp"
#include "mg/shell/application.hpp"

namespace mg::launcher {

class ShellFramework final : public WindowFramework {
 public:
  // Until attached (and after the application has ended) every request fails.
  void attach(shell::Application* application) { application_.store(application); }

  Result<std::filesystem::path> local_data_dir() const override;
  std::string version() const override;
  void emit(std::string_view event, const boost::json::value& payload) override;
  void on_window_thread(std::function<void()> work) override;
  bool has_main_window() override;
  Status window_show() override;
  Status window_hide() override;
  Status window_minimize() override;
  Status window_unminimize() override;
  Status window_set_focus() override;
  Result<bool> window_is_visible() override;
  Status window_set_size(double width, double height) override;
  Status window_center() override;
  Result<std::optional<Monitor>> window_monitor() override;
  Status open_external(const std::string& target) override;
  void pick_folder(std::function<void(std::optional<PickedFolder>)> done) override;
  void exit(int code) override;

 private:
  Result<shell::Application*> app() const;
  std::atomic<shell::Application*> application_{nullptr};
};

}  // namespace mg::launcher
