#pragma once
// RAII holders for GLib handles: a reference-counted GObject pointer and
// unique pointers for the plain GLib types the backend touches.

#include <glib-object.h>
#include <libsoup/soup.h>

#include <memory>
#include <utility>

#include "os/handle.hpp"

namespace vuro::desktop {

// Owns one reference to a GObject.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" return).
  static GObjectPtr adopt(T* object) {
    GObjectPtr p;
    p.object_ = object;
    return p;
  }
  // Adds a reference of its own (a "transfer none" return).
  static GObjectPtr ref(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (auto* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  T* object_ = nullptr;
};

using GErrorPtr = os::Handle<GError, g_error_free>;
using GBytesPtr = os::Handle<GBytes, g_bytes_unref>;
// Memory GLib hands over to be released with g_free (strings, decoded bytes).
template <class T>
using GFreePtr = os::Handle<T, g_free>;
using GMainLoopPtr = os::Handle<GMainLoop, g_main_loop_unref>;
using GSourcePtr = os::Handle<GSource, g_source_unref>;
using SoupHeadersPtr = os::Handle<SoupMessageHeaders, soup_message_headers_unref>;

}  // namespace vuro::desktop
