/*
 * Turns a saved deck's Meta into the text of meta.json and back, and decodes the manifest argument
 * of offline_begin. Reading is strict: each field is looked up in a fixed order, and the first one
 * that is missing or has the wrong type or range ends the read with an error naming it. A Meta or
 * Manifest is filled only after every field has passed. Writing uses ordered JSON, so keys come
 * out in the order they are set, and compact dumps of the same data give the same text.
 */
#include "offline/meta.hpp"

#include <limits>

#include "ipc/args.hpp"
#include "os/files.hpp"
#include "os/json.hpp"

namespace vuro::offline {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

Ordered entry_json(const FileEntry& e) {
  Ordered o = Ordered::object();
  o["sha256"] = e.sha256;
  o["size"] = e.size;
  o["type"] = e.type;
  return o;
}

// Paths follow the map's own iteration order, so equal maps give equal text, which same_file_lists
// relies on.
Ordered files_object(const FileMap& files) {
  Ordered o = Ordered::object();
  for (const auto& [path, entry] : files) o[path] = entry_json(entry);
  return o;
}

// ---- strict reading of meta.json ----

Result<const Json*> member(const Json& object, std::string_view key) {
  // The pointer points into object and stays valid only while object lives.
  auto it = object.find(key);
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> text_field(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return m.error();
  if (!(*m)->is_string()) return fail(ipc::type_mismatch(**m, "a string"));
  return (*m)->get<std::string>();
}

// Accepts non-negative integers up to max. For example, 7 passes, while 4294967296 with the u32
// limit fails as a value mismatch. -1 is an integer, so it also fails as a value mismatch. 1.5,
// "7" and null fail as type mismatches.
Result<uint64_t> unsigned_of(const Json& value, uint64_t max, std::string_view expected) {
  // An unsigned number short-circuits the test; reading it as int64_t is tried only for signed
  // integers.
  const bool non_negative =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (non_negative) {
    uint64_t n = value.get<uint64_t>();
    if (n <= max) return n;
    return fail(ipc::value_mismatch(value, expected));
  }
  if (value.is_number_integer()) return fail(ipc::value_mismatch(value, expected));
  return fail(ipc::type_mismatch(value, expected));
}

Result<uint64_t> unsigned_field(const Json& object, std::string_view key, uint64_t max, std::string_view expected) {
  auto m = member(object, key);
  if (!m) return m.error();
  return unsigned_of(**m, max, expected);
}

// "publishedAt": missing or null is none.
Result<std::optional<uint64_t>> optional_u64(const Json& object, std::string_view key) {
  auto it = object.find(key);
  // A field that is present, not null and not a number is an error, not none.
  if (it == object.end() || it->is_null()) return std::optional<uint64_t>{};
  auto n = unsigned_of(*it, std::numeric_limits<uint64_t>::max(), "u64");
  if (!n) return n.error();
  return std::optional<uint64_t>{*n};
}

Result<Meta> meta_from(const Json& j) {
  if (!j.is_object()) return fail(ipc::type_mismatch(j, "struct Meta"));
  Meta m;
  auto id = text_field(j, "id");
  if (!id) return id.error();
  auto handle = text_field(j, "handle");
  if (!handle) return handle.error();
  auto slug = text_field(j, "slug");
  if (!slug) return slug.error();
  auto title = text_field(j, "title");
  if (!title) return title.error();
  // The u32 limit here keeps the narrowing cast below lossless.
  auto version = unsigned_field(j, "version", std::numeric_limits<uint32_t>::max(), "u32");
  if (!version) return version.error();
  auto bytes = unsigned_field(j, "bytes", std::numeric_limits<uint64_t>::max(), "u64");
  if (!bytes) return bytes.error();
  auto saved = unsigned_field(j, "savedAt", std::numeric_limits<uint64_t>::max(), "u64");
  if (!saved) return saved.error();
  auto published = optional_u64(j, "publishedAt");
  if (!published) return published.error();
  auto files = member(j, "files");
  if (!files) return files.error();
  if (!(*files)->is_object()) return fail(ipc::type_mismatch(**files, "a map"));
  // Every file entry needs all three fields; one bad entry refuses the whole meta.json.
  for (const auto& [path, value] : (*files)->items()) {
    if (!value.is_object()) return fail(ipc::type_mismatch(value, "struct FileEntry"));
    auto sha = text_field(value, "sha256");
    if (!sha) return sha.error();
    auto size = unsigned_field(value, "size", std::numeric_limits<uint64_t>::max(), "u64");
    if (!size) return size.error();
    auto type = text_field(value, "type");
    if (!type) return type.error();
    m.files.emplace(path, FileEntry{std::move(*sha), *size, std::move(*type)});
  }
  m.id = std::move(*id);
  m.handle = std::move(*handle);
  m.slug = std::move(*slug);
  m.title = std::move(*title);
  m.version = static_cast<uint32_t>(*version);
  m.bytes = *bytes;
  m.savedAt = *saved;
  m.publishedAt = *published;
  return m;
}

// ---- the manifest argument ----

Result<std::string> manifest_text(const Json& object, std::string_view key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return fail("missing field `" + std::string(key) + "`");
    return std::string();
  }
  if (!it->is_string()) return fail(ipc::type_mismatch(*it, "a string"));
  return it->get<std::string>();
}

// Only the shape is checked here. begin checks that the path is safe, the hash is lowercase hex
// and the size is within limits.
Result<ManifestFile> manifest_file(const Json& value) {
  if (!value.is_object()) return fail(ipc::type_mismatch(value, "struct ManifestFile"));
  ManifestFile f;
  auto path = manifest_text(value, "path", true);
  if (!path) return path.error();
  auto size = unsigned_field(value, "size", std::numeric_limits<uint64_t>::max(), "u64");
  if (!size) return size.error();
  auto sha = manifest_text(value, "sha256", true);
  if (!sha) return sha.error();
  auto type = manifest_text(value, "type", false);
  if (!type) return type.error();
  f.path = std::move(*path);
  f.size = *size;
  f.sha256 = std::move(*sha);
  f.type = std::move(*type);
  return f;
}

}  // namespace

std::string meta_text(const Meta& meta) {
  Ordered o = Ordered::object();
  o["id"] = meta.id;
  o["handle"] = meta.handle;
  o["slug"] = meta.slug;
  o["title"] = meta.title;
  o["version"] = meta.version;
  o["bytes"] = meta.bytes;
  o["savedAt"] = meta.savedAt;
  // Writes none as null, which optional_u64 reads back as none, so a round trip keeps publishedAt.
  o["publishedAt"] = meta.publishedAt ? Ordered(*meta.publishedAt) : Ordered(nullptr);
  o["files"] = files_object(meta.files);
  // Invalid UTF-8 in a title or path is replaced instead of making dump throw.
  return o.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

Result<Meta> parse_meta_text(std::string_view text) {
  auto j = os::parse_json(text);
  if (!j) return j.error();
  return meta_from(*j);
}

Result<Meta> read_meta(const std::filesystem::path& path) {
  // Reading is capped at MAX_META_BYTES and refuses symbolic links, so an oversized or linked
  // meta.json fails as unreadable.
  auto text = os::read_file(path, MAX_META_BYTES, os::Links::refuse);
  if (!text) return text.error();
  return parse_meta_text(*text);
}

Result<void> write_meta(const std::filesystem::path& path, const Meta& meta) {
  // Goes through os::write_file_atomic; commit relies on the rename-style replacement so meta.json
  // names either the old version or the new one.
  return os::write_file_atomic(path, meta_text(meta));
}

std::string files_json(const FileMap& files) {
  return os::dump_compact(files_object(files));
}

// Two lists are equal only when every path, hash, size and type match. begin keeps the files
// already staged only in that case.
bool same_file_lists(const Meta& a, const Meta& b) { return files_json(a.files) == files_json(b.files); }

const FileEntry* index_entry(const FileMap& files) {
  auto it = files.find("index.html");
  return it == files.end() ? nullptr : &it->second;
}

nlohmann::ordered_json vuro_summary(const Meta& meta) {
  Ordered o = Ordered::object();
  o["id"] = meta.id;
  o["handle"] = meta.handle;
  o["slug"] = meta.slug;
  o["title"] = meta.title;
  o["version"] = meta.version;
  o["bytes"] = meta.bytes;
  // The summary gives the number of files instead of the list, so offline_list stays small for
  // large decks.
  o["files"] = static_cast<uint64_t>(meta.files.size());
  o["savedAt"] = meta.savedAt;
  o["publishedAt"] = meta.publishedAt ? Ordered(*meta.publishedAt) : Ordered(nullptr);
  return o;
}

std::string summaries_json(const std::vector<Meta>& metas) {
  Ordered list = Ordered::array();
  for (const Meta& m : metas) list.push_back(vuro_summary(m));
  return os::dump_compact(list);
}

// Title and publishedAt may be missing, but the other fields may not. The number of files is not
// limited here; begin enforces max_files.
Result<Manifest> read_manifest(const nlohmann::json& value) {
  if (!value.is_object()) return fail(ipc::type_mismatch(value, "struct Manifest"));
  Manifest m;
  auto id = manifest_text(value, "id", true);
  if (!id) return id.error();
  auto handle = manifest_text(value, "handle", true);
  if (!handle) return handle.error();
  auto slug = manifest_text(value, "slug", true);
  if (!slug) return slug.error();
  auto title = manifest_text(value, "title", false);
  if (!title) return title.error();
  auto version = unsigned_field(value, "version", std::numeric_limits<uint32_t>::max(), "u32");
  if (!version) return version.error();
  auto published = optional_u64(value, "publishedAt");
  if (!published) return published.error();
  auto files = member(value, "files");
  if (!files) return files.error();
  // An empty array passes here and is refused by begin.
  if (!(*files)->is_array()) return fail(ipc::type_mismatch(**files, "a sequence"));
  m.files.reserve((*files)->size());
  for (const Json& f : **files) {
    auto file = manifest_file(f);
    if (!file) return file.error();
    m.files.push_back(std::move(*file));
  }
  m.id = std::move(*id);
  m.handle = std::move(*handle);
  m.slug = std::move(*slug);
  m.title = std::move(*title);
  m.version = static_cast<uint32_t>(*version);
  m.publishedAt = *published;
  return m;
}

}  // namespace vuro::offline
