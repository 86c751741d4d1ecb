/*
 * Reads ZIP archives held in memory through libzip. open parses the caller's bytes in place with
 * libzip's consistency checks. entries walks the entries and refuses the archive at the first bad
 * name, type, size or duplicate. read streams one entry's data into a caller's sink and counts it
 * against the size that entries recorded. A ZipEntry's index only means something in the archive
 * that produced it, and the bytes given to open must outlive the ZipArchive.
 */
#include "os/zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <set>

namespace vuro::os {
namespace {

ZipError fault(ZipFault f, std::string why = {}) { return {f, std::move(why)}; }

// A relative path of plain names: no empty, "." or ".." part, no backslash.
bool safe_name(std::string_view name) {
  // Names are limited to 1024 bytes in all and 255 bytes for each part, and a leading '/' would
  // make the path absolute.
  if (name.empty() || name.size() > 1024 || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos) return false;
  // The name is walked one slash at a time. For "a/../b" the second part is "..", so the name is
  // refused, and "a//b" yields an empty part.
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

std::string_view ZipError::phrase() const {
  switch (fault) {
    case ZipFault::NotZip: return "is not a ZIP archive";
    case ZipFault::Empty: return "is empty";
    case ZipFault::Damaged: return "is damaged";
    case ZipFault::UnsafeName: return "holds a file with an unsafe name";
    case ZipFault::Link: return "holds a link or a special file";
    case ZipFault::Twice: return "holds the same file twice";
    case ZipFault::TooManyFiles: return "holds too many files";
    case ZipFault::TooLarge: return "is too large to unpack";
    case ZipFault::Stopped: return "was not read to the end";
  }
  // This line is reached only for a value outside the enum's named faults.
  return "is damaged";
}

void ZipArchive::discard(zip* archive) { zip_discard(archive); }

std::variant<ZipArchive, ZipError> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The final 0 tells libzip not to free the bytes, so the archive reads the caller's buffer in
  // place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    ZipError failed = fault(ZipFault::Damaged, zip_error_strerror(&error));
    zip_error_fini(&error);
    return failed;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // No archive took the source, so it is still this code's to free.
    zip_source_free(source);
    ZipError failed =
        fault(zip_error_code_zip(&error) == ZIP_ER_NOZIP ? ZipFault::NotZip : ZipFault::Damaged, zip_error_strerror(&error));
    zip_error_fini(&error);
    return failed;
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

std::variant<std::vector<ZipEntry>, ZipError> ZipArchive::entries(const ZipLimits& limits) const {
  zip_t* z = zip_.get();
  const zip_int64_t count = zip_get_num_entries(z, 0);
  // Both zero entries and libzip's -1 error value report an empty archive.
  if (count <= 0) return fault(ZipFault::Empty);
  if (static_cast<uint64_t>(count) > limits.max_entries) return fault(ZipFault::TooManyFiles);
  std::vector<ZipEntry> entries;
  std::set<std::string> names;
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
      return fault(ZipFault::Damaged);
    }
    ZipEntry e;
    e.index = i;
    e.name = st.name;
    // A trailing '/' marks a folder. It is stripped so that a folder "docs/" and a file "docs"
    // collide as duplicates further down.
    e.folder = !e.name.empty() && e.name.back() == '/';
    if (e.folder) e.name.pop_back();
    if (!safe_name(e.name)) return fault(ZipFault::UnsafeName);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) return fault(ZipFault::Damaged);
    if (opsys == ZIP_OPSYS_UNIX) {
      // Unix archivers keep st_mode in the upper 16 bits of the external attributes. A type of 0
      // means none was recorded, and it is let through.
      const mode_t mode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = mode & S_IFMT;
      // Only plain files and folders: a link could point the unpacking elsewhere.
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return fault(ZipFault::Link);
      if (type == S_IFDIR) e.folder = true;
      // Any of the owner, group or other execute bits makes the entry executable.
      e.executable = (mode & 0111) != 0;
    }
    e.size = st.size;
    if (e.folder && e.size != 0) return fault(ZipFault::Damaged);
    // The running total is checked after each entry. With the default 1 GiB limit, two 600 MiB
    // entries fail on the second.
    total += e.size;
    if (total > limits.max_unpacked_bytes) return fault(ZipFault::TooLarge);
    if (!names.insert(e.name).second) return fault(ZipFault::Twice);
    entries.push_back(std::move(e));
  }
  // A name may not be both a file and a folder that holds others.
  for (const ZipEntry& e : entries) {
    if (e.folder) continue;
    // upper_bound gives the first stored name that sorts after this file's name. For the names "a"
    // and "a/b" that is "a/b", which starts with "a/", so the file a is refused.
    auto after = names.upper_bound(e.name);
    if (after != names.end() && after->rfind(e.name + "/", 0) == 0) return fault(ZipFault::Damaged);
  }
  return entries;
}

std::optional<ZipError> ZipArchive::read(const ZipEntry& entry,
                                         const std::function<bool(std::string_view)>& sink) const {
  Handle<zip_file_t, zip_fclose> in(zip_fopen_index(zip_.get(), entry.index, 0));
  if (!in) return fault(ZipFault::Damaged, zip_error_strerror(zip_get_error(zip_.get())));
  // The buffer is one byte more than the stated size, capped at 1 MiB. A 10-byte entry gets 11
  // bytes, so an entry that streams 11 bytes shows its excess on the first read, and an empty
  // entry still gets a buffer of one.
  std::string buffer(std::min<uint64_t>(entry.size + 1, uint64_t{1} << 20), '\0');
  uint64_t read = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) return fault(ZipFault::Damaged, zip_file_strerror(in.get()));  // a checksum that doesn't match too
    if (n == 0) break;
    read += static_cast<uint64_t>(n);
    // This is checked before the sink sees the chunk, so bytes past the stated size never reach
    // the caller.
    if (read > entry.size) return fault(ZipFault::Damaged, "longer than its stated size");
    if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) return fault(ZipFault::Stopped);
  }
  // A stream that ends early is refused only after the sink has already taken everything that
  // came.
  if (read != entry.size) return fault(ZipFault::Damaged, "shorter than its stated size");
  return std::nullopt;
}

// This is a linear scan that returns the first match. Names from entries are unique, so at most
// one entry can match.
const ZipEntry* find_entry(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const ZipEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace vuro::os
