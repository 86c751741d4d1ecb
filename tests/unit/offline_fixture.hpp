#pragma once
// A store of saved decks in a temporary data folder, and helpers that build
// manifests and download decks through the real begin/put/commit steps.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/sha256.hpp"
#include "offline/store.hpp"
#include "os/files.hpp"
#include "support/temp_dir.hpp"

namespace vuro::test {

namespace fs = std::filesystem;

// Path -> file content.
using DeckContent = std::map<std::string, std::string>;

inline std::string deck_id(char fill = 'a') { return 'd' + std::string(12, fill); }

inline offline::Manifest make_manifest(const std::string& id, const std::string& handle, const std::string& slug,
                                       uint32_t version, const DeckContent& content,
                                       const std::string& type = "text/plain") {
  offline::Manifest m;
  m.id = id;
  m.handle = handle;
  m.slug = slug;
  m.title = "Talk " + std::to_string(version);
  m.version = version;
  for (const auto& [path, bytes] : content) {
    m.files.push_back({path, bytes.size(), os::sha256_hex(bytes), type});
  }
  return m;
}

struct OfflineFixture {
  explicit OfflineFixture(offline::StoreOptions options = {}) {
    if (options.preferred_port == 47820) options.preferred_port = 0;  // never the real port in tests
    store = std::make_unique<offline::OfflineStore>(dir, std::move(options));
  }
  ~OfflineFixture() {
    store.reset();
  }

  fs::path deck_dir(const std::string& id) const { return dir / "offline" / id; }

  Result<void> put(const std::string& id, uint32_t version, const std::string& path, const std::string& bytes) {
    offline::PutRequest r{id, version, path, os::sha256_hex(bytes)};
    return store->put(r, bytes);
  }

  // Downloads the deck through begin, put and commit; fails the test on any error.
  void save(const std::string& id, const std::string& handle, const std::string& slug, uint32_t version,
            const DeckContent& content) {
    auto begun = store->begin(make_manifest(id, handle, slug, version, content));
    ASSERT_TRUE(begun.ok()) << begun.message();
    for (const auto& [path, bytes] : content) {
      auto stored = put(id, version, path, bytes);
      ASSERT_TRUE(stored.ok()) << stored.message();
    }
    auto saved = store->commit(id, version);
    ASSERT_TRUE(saved.ok()) << saved.message();
  }

  // Folder names in the deck's folder, sorted.
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_dir{"vuro-offline"};
  fs::path dir = temp_dir.path();
  std::unique_ptr<offline::OfflineStore> store;
};

}  // namespace vuro::test
