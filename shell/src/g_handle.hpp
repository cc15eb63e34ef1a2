// An owned reference to a GLib-managed object, let go of when the handle goes: the toolkit's
// references are held by these, never by a reference and a release written apart.
#pragma once

#include <glib-object.h>

#include <type_traits>
#include <utility>

namespace mg::shell {

// `Unref` lets go of one reference; `Ref` (when the type has one) takes another.
template <typename T, auto Unref, auto Ref = nullptr>
class GHandle {
 public:
  GHandle() = default;
  // Takes over a reference the caller owns (what a "new" or "get" with full transfer returns).
  explicit GHandle(T* owned) : p_(owned) {}
  // Takes a reference of its own to an object someone else owns.
  static GHandle ref(T* borrowed) requires(!std::is_null_pointer_v<decltype(Ref)>) {
    if (borrowed) Ref(borrowed);
    return GHandle(borrowed);
  }

  GHandle(GHandle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GHandle& operator=(GHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  GHandle(const GHandle&) = delete;
  GHandle& operator=(const GHandle&) = delete;
  ~GHandle() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Lets go of the held reference and takes over `owned`.
  void reset(T* owned = nullptr) {
    if (T* old = std::exchange(p_, owned)) Unref(old);
  }
  // Hands the reference to the caller.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  // For a function that fills in a reference through a pointer (`GError**`): the handle lets
  // go of what it held and owns what the function leaves there.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <typename T>
using GObjectPtr = GHandle<T, &g_object_unref, &g_object_ref>;
using GErrorPtr = GHandle<GError, &g_error_free>;
using GCharPtr = GHandle<char, &g_free>;
using GBytesPtr = GHandle<GBytes, &g_bytes_unref, &g_bytes_ref>;

}  // namespace mg::shell
