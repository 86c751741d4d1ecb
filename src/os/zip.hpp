#pragma once
// The one ZIP reader (libzip), for archives that come from outside: every entry
// is checked before anything is read, and every read checks the entry's size and
// checksum. What the caller writes to disk stays the caller's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/handle.hpp"

struct zip;

namespace vuro::os {

// What is wrong with an archive.
enum class ZipFault { NotZip, Empty, Damaged, UnsafeName, Link, Twice, TooManyFiles, TooLarge, Stopped };

struct ZipError {
  ZipFault fault = ZipFault::Damaged;
  std::string why;  // libzip's words where it had any, else the fault's
  // The fault as it follows "the archive": "is damaged", "holds a link or a special file", …
  [[nodiscard]] std::string_view phrase() const;
};

struct ZipLimits {
  uint64_t max_entries = 10000;
  uint64_t max_unpacked_bytes = uint64_t{1} << 30;  // all entries together
};

struct ZipEntry {
  uint64_t index = 0;
  std::string name;  // a relative path of plain names, without a folder's trailing '/'
  bool folder = false;
  bool executable = false;
  uint64_t size = 0;
};

class ZipArchive {
 public:
  // Opens the bytes (not copied: they outlive the archive), with libzip's
  // consistency checks (a name given twice among them).
  [[nodiscard]] static std::variant<ZipArchive, ZipError> open(std::string_view bytes);

  // Every entry, checked: names of plain relative parts (no "..", no leading '/',
  // no backslash), only plain files and folders (a link could point the unpacking
  // elsewhere), no name twice, no file that is also a folder, within limits.
  [[nodiscard]] std::variant<std::vector<ZipEntry>, ZipError> entries(const ZipLimits& limits) const;

  // Hands the entry's bytes to sink in order (false from sink: ZipFault::Stopped).
  // Reads on past the stated size, so a checksum that doesn't match, extra data or
  // missing data all end as ZipFault::Damaged.
  [[nodiscard]] std::optional<ZipError> read(const ZipEntry& entry,
                                             const std::function<bool(std::string_view)>& sink) const;

 private:
  static void discard(zip* archive);
  explicit ZipArchive(zip* archive) : zip_(archive) {}
  Handle<zip, discard> zip_;
};

// The entry named name among entries; nullptr when there is none.
[[nodiscard]] const ZipEntry* find_entry(const std::vector<ZipEntry>& entries, std::string_view name);

}  // namespace vuro::os
