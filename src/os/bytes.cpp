/*
 * Wraps bytes in a shared owner: an owned string, or a read-only shared mapping whose owner unmaps
 * it and closes its descriptor when the last holder lets go.
 */
#include "os/bytes.hpp"

#include <sys/mman.h>

namespace vuro::os {

Bytes::Bytes(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  view_ = *held;
  owner_ = std::move(held);
}

namespace {

struct Mapping {
  Mapping(void* at, size_t n, Fd f) : map(at), size(n), file(std::move(f)) {}
  ~Mapping() { ::munmap(map, size); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  void* map;
  size_t size;
  Fd file;
};

}  // namespace

std::optional<Bytes> map_read_only(Fd fd, size_t size) {
  // Zero bytes skip mmap, which rejects a zero length, and come back as empty Bytes with no file.
  if (size == 0) return Bytes();
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  // Read before the move: afterwards fd holds -1.
  const int file = fd.get();
  auto owner = std::make_shared<const Mapping>(map, size, std::move(fd));
  return Bytes(std::move(owner), std::string_view(static_cast<const char*>(map), size), file);
}

}  // namespace vuro::os
