// A stand-in for the window framework: records what the core asks of it. The thread that makes it
// stands for the window's thread; work handed to on_window_thread runs at once, as if there.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/window_framework.hpp"

namespace mg::launcher::testing {

class TestFramework : public WindowFramework {
 public:
  explicit TestFramework(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::filesystem::path> local_data_dir() const override {
    if (data_dir_.empty()) return Error("no home folder");
    return data_dir_;
  }
  std::string version() const override { return "0.1.2"; }

  void emit(std::string_view event, const boost::json::value& payload) override {
    std::lock_guard lock(m_);
    events.emplace_back(std::string(event), payload);
  }

  void on_window_thread(std::function<void()> work) override {
    struct OnWindowThread {
      OnWindowThread() { ++depth(); }
      ~OnWindowThread() { --depth(); }
    } here;
    work();
  }

  bool has_main_window() override {
    note_request("has_main_window");
    return window_exists;
  }
  Status window_show() override {
    return op("show", [&] { visible = true; });
  }
  Status window_hide() override {
    return op("hide", [&] { visible = false; });
  }
  Status window_minimize() override {
    return op("minimize", [] {});
  }
  Status window_unminimize() override {
    return op("unminimize", [] {});
  }
  Status window_set_focus() override {
    return op("focus", [] {});
  }
  Result<bool> window_is_visible() override {
    note_request("is_visible");
    std::lock_guard lock(m_);
    if (!window_exists) return Error("no window");
    return visible;
  }
  Status window_set_size(double w, double h) override {
    return op(fmt::format("size {}x{}", w, h), [] {});
  }
  Status window_center() override {
    return op("center", [] {});
  }
  Result<std::optional<Monitor>> window_monitor() override {
    note_request("monitor");
    std::lock_guard lock(m_);
    if (!window_exists) return Error("no window");
    return monitor;
  }

  Status open_external(const std::string& target) override {
    note_request("open");
    std::lock_guard lock(m_);
    opened.push_back(target);
    if (!open_error.empty()) return Error(open_error);
    return {};
  }
  // Closes the picker at once with `picked`; while `hold_pickers` is set, keeps it open until
  // close_pickers.
  void pick_folder(std::function<void(std::optional<PickedFolder>)> done) override {
    std::optional<PickedFolder> answer;
    {
      std::lock_guard lock(m_);
      ++picker_opened;
      if (hold_pickers) {
        held_.push_back(std::move(done));
        return;
      }
      answer = picked;
    }
    done(std::move(answer));
  }
  int open_pickers() {
    std::lock_guard lock(m_);
    return static_cast<int>(held_.size());
  }
  // Closes the held pickers from the calling thread, the i-th opened choosing folders[i].
  void close_pickers(const std::vector<PickedFolder>& folders) {
    std::vector<std::function<void(std::optional<PickedFolder>)>> held;
    {
      std::lock_guard lock(m_);
      held.swap(held_);
    }
    for (std::size_t i = 0; i < held.size(); ++i)
      held[i](folders.at(i));
  }
  void exit(int code) override {
    std::lock_guard lock(m_);
    exit_code = code;
  }

  // Window requests made on another thread than the window's, outside on_window_thread: the
  // launcher's window framework would have held that thread until the window's answered.
  std::vector<std::string> waiting_requests() {
    std::lock_guard lock(m_);
    return waiting_;
  }

  std::vector<std::string> window_ops() {
    std::lock_guard lock(m_);
    return ops;
  }
  // The events so far; safe while another thread emits.
  std::vector<std::pair<std::string, boost::json::value>> emitted() {
    std::lock_guard lock(m_);
    return events;
  }

  // Configuration and records (touch them only while no command runs, or via the accessors).
  bool window_exists = true;
  bool visible = false;
  std::optional<Monitor> monitor;
  std::string open_error;
  std::vector<std::string> opened;
  std::optional<PickedFolder> picked;
  bool hold_pickers = false;
  int picker_opened = 0;
  std::optional<int> exit_code;
  std::vector<std::pair<std::string, boost::json::value>> events;

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
  void note_request(const std::string& name) {
    if (std::this_thread::get_id() == window_thread_ || depth() > 0) return;
    std::lock_guard lock(m_);
    waiting_.push_back(name);
  }
  template <typename F>
  Status op(std::string name, F&& f) {
    note_request(name);
    std::lock_guard lock(m_);
    if (!window_exists) return Error("no window");
    ops.push_back(std::move(name));
    f();
    return {};
  }
  std::filesystem::path data_dir_;
  const std::thread::id window_thread_ = std::this_thread::get_id();
  std::mutex m_;
  std::vector<std::string> waiting_;
  std::vector<std::string> ops;
  std::vector<std::function<void(std::optional<PickedFolder>)>> held_;
};

}  // namespace mg::launcher::testing
