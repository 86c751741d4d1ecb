#pragma once
// Bytes that are read and never changed, handed on without a copy: an owned
// string, or pages mapped from a file (a sealed memfd body), let go with the last
// holder, on whichever thread that is. Mapped bytes keep their file open, so a
// writer can have the kernel copy them from the file's pages (sendfile) instead
// of reading them through the mapping.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/fd.hpp"

namespace vuro::os {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string text);
  // `view` stays readable while `owner` lives.
  Bytes(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}
  // `view` is the start of the file open as `file`, both kept while `owner` lives.
  Bytes(std::shared_ptr<const void> owner, std::string_view view, int file)
      : owner_(std::move(owner)), view_(view), file_(file) {}

  [[nodiscard]] std::string_view view() const { return view_; }
  [[nodiscard]] size_t size() const { return view_.size(); }
  [[nodiscard]] bool empty() const { return view_.empty(); }
  // The open file whose first size() bytes these are, or -1 (an owned string).
  [[nodiscard]] int file() const { return file_; }
  // Lets the bytes go now (a large mapping is best let go off the main thread).
  void reset() {
    owner_.reset();
    view_ = {};
    file_ = -1;
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
  int file_ = -1;
};

// The first `size` bytes of the file open as fd, mapped read-only and shared,
// holding the descriptor until the last holder lets go; nullopt when it cannot
// be mapped. The file must not change while they are held (a sealed memfd, or a
// file nobody else writes).
[[nodiscard]] std::optional<Bytes> map_read_only(Fd fd, size_t size);

}  // namespace vuro::os
