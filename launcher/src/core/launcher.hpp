// The one shared state of the launcher and the player's settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "mg/base/async.hpp"

namespace mg::launcher {

// The record of "launcher.json", fields in file order.
struct Settings {
  std::string lang;
  std::optional<std::filesystem::path> install_dir;
  std::string account;
  std::string token;
  std::uint64_t expires = 0;
  bool performance = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A value behind its own mutex; lock() gives access for a short copy-or-update section.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.m_), v_(g.v_) {}
    T& operator*() { return v_; }
    T* operator->() { return &v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& v_;
  };
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Lock lock() { return Lock(*this); }

 private:
  std::mutex m_;
  T v_{};
};

// The realm bridge's own runtime, made on first use, with one worker: a datagram's way through
// the bridge then stays on one thread.
class BridgeRuntime {
 public:
  asio::any_io_executor executor() {
    std::lock_guard lock(m_);
    if (!runtime_) runtime_ = std::make_unique<Runtime>(1, 1);
    return runtime_->executor();
  }

 private:
  std::mutex m_;
  std::unique_ptr<Runtime> runtime_;
};

// Installed once by setup; lives until the process ends. Nested locks only in the order
// update_handle, settings, game_pid; bridge_task is never held with another.
//
// Whoever lets go of it last (the core, the keep-alive, a game watcher) tears it down whole: the
// bridge's handle goes before the runtime its task ran on. That is never one of the bridge's own
// threads, which hold no share of it.
struct Launcher {
  std::filesystem::path settings_path;
  ApiClient api;
  Guarded<Settings> settings;
  // Saves of "launcher.json" (settings_store.hpp) take this lock, never the settings lock, while
  // they write: nobody waits for the disk to read or change the record.
  struct SettingsFile {
    std::mutex mutex;
    // The reason of the last failed save, already logged; empty after a save succeeded.
    std::string logged_failure;
  } settings_file;
  Guarded<std::optional<TaskHandle>> update_handle;
  // The last update job that cancel_update aborted, until the next update waits for its end.
  // Read and written only under update_handle's lock.
  std::optional<TaskHandle> cancelled_update;
  BridgeRuntime bridge_runtime;
  Guarded<std::optional<TaskHandle>> bridge_task;
  Guarded<std::optional<std::uint32_t>> game_pid;

  Launcher(std::filesystem::path path, ApiClient client, Settings s)
      : settings_path(std::move(path)), api(std::move(client)), settings(std::move(s)) {}
};

}  // namespace mg::launcher
