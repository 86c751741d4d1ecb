#pragma once
// Bytes that are read and never changed, handed on without a copy: an owned
// string, or pages mapped from a file (a sealed memfd body), let go with the last
// holder, on whichever thread that is.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vuro::os {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string text);
  // `view` stays readable while `owner` lives.
  Bytes(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  [[nodiscard]] std::string_view view() const { return view_; }
  [[nodiscard]] size_t size() const { return view_.size(); }
  [[nodiscard]] bool empty() const { return view_.empty(); }
  // Lets the bytes go now (a large mapping is best let go off the main thread).
  void reset() {
    owner_.reset();
    view_ = {};
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// The first `size` bytes of the file open as fd, mapped read-only and shared;
// nullopt when it cannot be mapped. The descriptor may be closed afterwards.
[[nodiscard]] std::optional<Bytes> map_read_only(int fd, size_t size);

}  // namespace vuro::os
