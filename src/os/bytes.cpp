#include "os/bytes.hpp"

#include <sys/mman.h>

namespace vuro::os {

Bytes::Bytes(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  view_ = *held;
  owner_ = std::move(held);
}

std::optional<Bytes> map_read_only(int fd, size_t size) {
  if (size == 0) return Bytes();
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  std::shared_ptr<const void> owner(map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  return Bytes(std::move(owner), std::string_view(static_cast<const char*>(map), size));
}

}  // namespace vuro::os
