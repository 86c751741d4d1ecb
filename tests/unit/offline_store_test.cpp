// meta.json's text, the index built from disk, listing and removal.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <utility>

#include "offline/meta.hpp"
#include "offline/store.hpp"
#include "offline_fixture.hpp"
#include "os/files.hpp"

namespace vuro::offline {
namespace {

namespace fs = std::filesystem;

using test::deck_id;
using test::OfflineFixture;

Meta sample_meta() {
  Meta m;
  m.id = deck_id();
  m.handle = "studio";
  m.slug = "talk";
  m.title = "Launch \xc3\xbc";
  m.version = 3;
  m.bytes = 15;
  m.savedAt = 1700000000000;
  m.files["index.html"] = {std::string(64, 'a'), 10, "text/html"};
  m.files["a.js"] = {std::string(64, 'b'), 5, "text/javascript"};
  return m;
}

TEST(OfflineMeta, TextHasTheFixedKeyOrderAndIndentation) {
  const std::string expected = R"({
  "id": "daaaaaaaaaaaa",
  "handle": "studio",
  "slug": "talk",
  "title": "Launch )" "\xc3\xbc" R"(",
  "version": 3,
  "bytes": 15,
  "savedAt": 1700000000000,
  "publishedAt": null,
  "files": {
    "a.js": {
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "size": 5,
      "type": "text/javascript"
    },
    "index.html": {
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": 10,
      "type": "text/html"
    }
  }
})";
  EXPECT_EQ(meta_text(sample_meta()), expected);
  Meta empty = sample_meta();
  empty.files.clear();
  empty.publishedAt = 42;
  EXPECT_NE(meta_text(empty).find("\"publishedAt\": 42,\n  \"files\": {}\n}"), std::string::npos);

  auto back = parse_meta_text(meta_text(sample_meta()));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(meta_text(*back), expected);
}

TEST(OfflineMeta, ReadingRefusesRepeatedKeysAndMissingOnes) {
  const std::string good = meta_text(sample_meta());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // A key given twice, at the top, in the files map, inside one file.
  EXPECT_FALSE(parse_meta_text(with("\"slug\": \"talk\",", "\"slug\": \"talk\", \"slug\": \"other\",")));
  EXPECT_FALSE(parse_meta_text(with("\"a.js\": {", "\"index.html\": {")));
  EXPECT_FALSE(parse_meta_text(with("\"size\": 5,", "\"size\": 5, \"size\": 6,")));
  // Every key but publishedAt is required.
  for (const char* key : {"\"id\"", "\"handle\"", "\"slug\"", "\"title\"", "\"version\"", "\"bytes\"",
                          "\"savedAt\"", "\"files\""}) {
    EXPECT_FALSE(parse_meta_text(with(key, "\"other\""))) << key;
  }
  EXPECT_FALSE(parse_meta_text(with("\"version\": 3", "\"version\": 4294967296")));
  EXPECT_FALSE(parse_meta_text(with("\"version\": 3", "\"version\": 3.0")));
  EXPECT_FALSE(parse_meta_text("{"));
  // Only whitespace may follow the description; a NUL does not end it.
  EXPECT_TRUE(parse_meta_text(good + "\n \t"));
  EXPECT_FALSE(parse_meta_text(good + std::string("\0{\"id\":1}", 9)));
  EXPECT_FALSE(parse_meta_text(good + "x"));
  // publishedAt missing or null is none; unknown keys are skipped.
  auto missing = parse_meta_text(with("\"publishedAt\": null,", "\"extra\": [1, {\"x\": 2}],"));
  ASSERT_TRUE(missing.ok()) << missing.message();
  EXPECT_FALSE(missing->publishedAt);
  auto dated = parse_meta_text(with("\"publishedAt\": null", "\"publishedAt\": 99"));
  ASSERT_TRUE(dated.ok());
  EXPECT_EQ(dated->publishedAt, 99u);
}

TEST(OfflineMeta, SummaryKeepsItsFieldOrder) {
  Meta m = sample_meta();
  EXPECT_EQ(summaries_json({m}),
            R"([{"id":"daaaaaaaaaaaa","handle":"studio","slug":"talk","title":"Launch )"
            "\xc3\xbc"
            R"(","version":3,"bytes":15,"files":2,"savedAt":1700000000000,"publishedAt":null}])");
  EXPECT_EQ(summaries_json({}), "[]");
}

TEST(OfflineStore, WithoutTheFolderTheListIsEmptyAndNothingIsCreated) {
  OfflineFixture f;
  f.store->load_decks();
  EXPECT_EQ(f.store->list_json(), "[]");
  EXPECT_FALSE(fs::exists(f.dir / "offline"));
}

// Writes a deck folder by hand: meta.json and optionally v<N>/files.
void plant(const fs::path& root, const std::string& folder, Meta meta, bool with_files,
           const std::string& version_suffix = "") {
  fs::path deck = root / "offline" / folder;
  fs::create_directories(deck);
  if (with_files) fs::create_directories(deck / ("v" + std::to_string(meta.version) + version_suffix) / "files");
  ASSERT_TRUE(write_meta(deck / "meta.json", meta).ok());
}

// Two saved decks, "talk" saved before "other" (published, without a title).
std::pair<Meta, Meta> plant_two(const fs::path& root) {
  Meta older = sample_meta();
  older.savedAt = 100;
  plant(root, older.id, older, true);
  Meta newer = sample_meta();
  newer.id = deck_id('b');
  newer.slug = "other";
  newer.title = "";
  newer.savedAt = 200;
  newer.publishedAt = 7;
  plant(root, newer.id, newer, true);
  return {older, newer};
}

TEST(OfflineStore, LoadingListsOnlyQualifiedFoldersNewestFirst) {
  OfflineFixture f;
  const auto [older, newer] = plant_two(f.dir);
  // Version 7 only staged: not saved.
  Meta staged = sample_meta();
  staged.id = deck_id('c');
  staged.slug = "staged";
  staged.version = 7;
  plant(f.dir, staged.id, staged, true, ".partial");
  // Not a deck id inside.
  Meta bad = sample_meta();
  bad.id = "nope";
  bad.slug = "bad";
  plant(f.dir, "nope", bad, true);
  // Unreadable meta.json.
  fs::create_directories(f.dir / "offline" / "broken");
  ASSERT_TRUE(os::write_file_atomic(f.dir / "offline" / "broken" / "meta.json", "{\"id\":").ok());
  // Handles, slugs and ids that break their rules, each in a deck folder that otherwise qualifies.
  struct Unqualified {
    char id;
    std::function<void(Meta&)> edit;
  } unqualified[] = {
      {'d', [](Meta& m) { m.handle = "../x"; }},
      {'e', [](Meta& m) { m.slug = "../../etc"; }},
      {'f', [](Meta& m) { m.handle = "Studio"; }},
      {'g', [](Meta& m) { m.slug = ""; }},
      {'h', [](Meta& m) { m.id = deck_id('i'); }},  // not the folder it is in
  };
  for (const auto& u : unqualified) {
    Meta m = sample_meta();
    m.id = deck_id(u.id);
    m.slug = std::string("slug-") + u.id;
    u.edit(m);
    plant(f.dir, deck_id(u.id), m, true);
  }
  // A description that goes on after a NUL, and one reached through a link.
  Meta trailing = sample_meta();
  trailing.id = deck_id('j');
  trailing.slug = "trailing";
  plant(f.dir, trailing.id, trailing, true);
  std::ofstream(f.dir / "offline" / trailing.id / "meta.json", std::ios::app) << std::string("\0junk", 5);
  Meta linked = sample_meta();
  linked.id = deck_id('k');
  linked.slug = "linked";
  plant(f.dir, linked.id, linked, true);
  fs::rename(f.dir / "offline" / linked.id / "meta.json", f.dir / "linked-meta.json");
  fs::create_symlink(f.dir / "linked-meta.json", f.dir / "offline" / linked.id / "meta.json");

  f.store->load_decks();
  auto metas = f.store->saved_metas();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].slug, "other");
  EXPECT_EQ(metas[1].slug, "talk");
  EXPECT_EQ(metas[0].publishedAt, 7u);
  auto found = f.store->find_vuro("studio", "talk");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->files_dir, f.dir / "offline" / older.id / "v3" / "files");
  EXPECT_FALSE(f.store->find_vuro("studio", "staged"));
}

// The first load runs as a task after start; whoever lists, presents or serves
// before it ran loads the decks itself, and the tray's list stays as it was.
TEST(OfflineStore, ALoadLeftForLaterIsDoneByTheFirstReaderOnce) {
  OfflineFixture f;
  const auto [older, newer] = plant_two(f.dir);

  std::function<void()> task;
  f.store->load_decks_later([&](std::function<void()> load) { task = std::move(load); });
  ASSERT_TRUE(task);
  EXPECT_TRUE(f.store->saved_list()->empty());
  ASSERT_TRUE(f.store->find_vuro("studio", "talk"));
  ASSERT_EQ(f.store->saved_metas().size(), 2u);
  const auto listed = f.store->saved_list();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, newer.id);
  EXPECT_EQ((*listed)[0].title, "");
  EXPECT_EQ((*listed)[0].slug, "other");
  EXPECT_EQ((*listed)[1].title, older.title);

  // The task runs late: the deck removed on disk since stays listed, as no second load ran.
  fs::remove(f.dir / "offline" / older.id / "meta.json");
  task();
  EXPECT_EQ(f.store->saved_metas().size(), 2u);
  f.store->load_decks();
  EXPECT_EQ(f.store->saved_list()->size(), 1u);
}

TEST(OfflineStore, TwoFoldersWithTheSameHandleAndSlugListOnce) {
  OfflineFixture f;
  Meta a = sample_meta();
  plant(f.dir, a.id, a, true);
  Meta b = sample_meta();
  b.id = deck_id('b');
  plant(f.dir, b.id, b, true);
  f.store->load_decks();
  EXPECT_EQ(f.store->saved_metas().size(), 1u);
}

TEST(OfflineStore, RemoveChecksTheIdAndDeletesTheFolder) {
  OfflineFixture f;
  f.save(deck_id(), "studio", "talk", 1, {{"index.html", "<p>hi</p>"}});
  fs::create_directories(f.dir / "offline" / "x");
  auto refused = f.store->remove("../x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Not a deck id.");
  EXPECT_TRUE(fs::exists(f.dir / "offline" / "x"));

  EXPECT_TRUE(f.store->remove(deck_id('q')).ok());  // no folder: fine
  EXPECT_EQ(f.store->saved_metas().size(), 1u);
  ASSERT_TRUE(f.store->remove(deck_id()).ok());
  EXPECT_FALSE(fs::exists(f.deck_dir(deck_id())));
  EXPECT_EQ(f.store->list_json(), "[]");
}

}  // namespace
}  // namespace vuro::offline
