#pragma once
// One owner for handles of C libraries (libcurl, libzip, GLib without GObject,
// FILE*): the handle is released once, by the library's own function, when its
// owner goes out of scope. Descriptors have their own owner, os::Fd.

#include <memory>
#include <utility>

namespace vuro::os {

// Calls Release on a non-null handle; what Release returns is of no use here.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    (void)Release(handle);
  }
};

// A T* owned alone and released with Release, e.g. Handle<CURL, curl_easy_cleanup>.
template <class T, auto Release>
using Handle = std::unique_ptr<T, ReleaseWith<Release>>;

// A list that grows by a call answering its new head (curl_slist_append and
// the like): the owner keeps the old list when the call fails.
template <class T, auto Release, class Append, class... Args>
[[nodiscard]] bool grow(Handle<T, Release>& list, Append append, Args&&... args) {
  T* next = append(list.get(), std::forward<Args>(args)...);
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace vuro::os
