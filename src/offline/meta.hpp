#pragma once
// A saved deck's description (meta.json, and the staged manifest.json of a
// download), the manifest a page sends, and their JSON texts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.hpp"

namespace vuro::offline {

// One file of a deck.
struct FileEntry {
  std::string sha256;  // 64 lower-case hex digits
  uint64_t size = 0;
  std::string type;    // the media type it is served with
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Path -> entry, in byte order of the paths.
using FileMap = std::map<std::string, FileEntry>;

// One deck's description; savedAt is 0 while staged.
struct Meta {
  std::string id, handle, slug, title;
  uint32_t version = 0;
  uint64_t bytes = 0;
  uint64_t savedAt = 0;
  std::optional<uint64_t> publishedAt;
  FileMap files;
};

// One saved deck in the index: its meta.json and the folder its files are served from.
struct StoredVuro {
  std::filesystem::path files_dir;
  Meta meta;
};

// One file as a page lists it in a manifest.
struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::string type;
};

// The deck a page asks to download.
struct Manifest {
  std::string id, handle, slug, title;
  uint32_t version = 0;
  std::optional<uint64_t> publishedAt;
  std::vector<ManifestFile> files;
};

// meta.json's text: two-space indentation, keys in record order, "publishedAt"
// always written (null when absent), no line break at the end.
[[nodiscard]] std::string meta_text(const Meta& meta);

// Reads meta.json or manifest.json text. Every key but "publishedAt" is required,
// unknown keys are skipped, and a key given twice in any object or anything but
// whitespace after the value refuses the text.
[[nodiscard]] Result<Meta> parse_meta_text(std::string_view text);

// A description longer than this is not one this program wrote: 5,000 files with
// the longest paths and types fit several times over.
inline constexpr size_t MAX_META_BYTES = size_t{16} << 20;

// Reads and parses a meta.json or manifest.json, which must be a regular file
// (never reached through a link) of at most MAX_META_BYTES.
[[nodiscard]] Result<Meta> read_meta(const std::filesystem::path& path);

// Writes meta_text to path through a temporary file of its own and a rename.
[[nodiscard]] Result<void> write_meta(const std::filesystem::path& path, const Meta& meta);

// The files map as compact JSON, for comparing two file lists byte for byte.
[[nodiscard]] std::string files_json(const FileMap& files);
// Same paths with the same sha256, size and type.
[[nodiscard]] bool same_file_lists(const Meta& a, const Meta& b);
// The entry listed under exactly "index.html", or nullptr.
[[nodiscard]] const FileEntry* index_entry(const FileMap& files);

// One saved deck as pages see it: id, handle, slug, title, version, bytes, files
// (the count), savedAt, publishedAt, in that order.
[[nodiscard]] nlohmann::ordered_json vuro_summary(const Meta& meta);
// The list as a compact JSON array of summaries, in the order given.
[[nodiscard]] std::string summaries_json(const std::vector<Meta>& metas);

// Decodes the "manifest" argument; the error is the reason for the argument error.
[[nodiscard]] Result<Manifest> read_manifest(const nlohmann::json& value);

}  // namespace vuro::offline
