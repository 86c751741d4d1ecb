// The download steps on a temporary data folder: every refusal, the quotas,
// resuming, committing, and committing a version that is already saved.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "offline/paths.hpp"
#include "os/bytes.hpp"
#include "os/fd.hpp"
#include "offline_fixture.hpp"

namespace vuro::offline {
namespace {

namespace fs = std::filesystem;

using test::DeckContent;
using test::deck_id;
using test::make_manifest;
using test::OfflineFixture;

// Two-file deck shared by the begin, resume and commit tests; index.html is 41 bytes and a.js is
// 10, so the staged meta below should report 51.
const DeckContent kDeck = {{"index.html", "<html><head></head><body>v1</body></html>"}, {"a.js", "let a = 1;"}};

// Small quotas so every limit can be reached.
StoreOptions small_limits() {
  // Quotas small enough for tiny manifests to hit every limit: three 10-byte files (30) pass
  // max_file_bytes but exceed max_vuro_bytes of 20, and two such decks fill the offline total of
  // 30.
  StoreOptions o;
  o.limits.max_files = 3;
  o.limits.max_file_bytes = 10;
  o.limits.max_vuro_bytes = 20;
  o.limits.max_offline_bytes = 30;
  o.limits.max_decks = 2;
  return o;
}

// Builds a version-1 manifest whose first file is index.html and whose others are named f1, f2 and
// so on, one per entry in sizes; its content is given by the files appended here, not by
// make_manifest.
Manifest small(const std::string& id, const std::string& slug, std::vector<uint64_t> sizes) {
  Manifest m = make_manifest(id, "studio", slug, 1, {});
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Each hash is 64 lowercase 'a' characters, a well-formed checksum that matches no bytes;
    // begin accepts it because nothing is sent yet.
    m.files.push_back({i == 0 ? "index.html" : 'f' + std::to_string(i), sizes[i], std::string(64, 'a'), ""});
  }
  return m;
}

// Each case is refused with its exact sentence, and no case leaves anything on disk.
TEST(OfflineBegin, EveryRefusalHasItsSentenceAndWritesNothing) {
  // The small quotas let the file-count, file-size and deck-size refusals trigger with manifests
  // of a few bytes.
  OfflineFixture f(small_limits());
  const std::string id = deck_id();
  // Each case starts from an accepted two-file manifest and changes one field, so that field alone
  // causes the refusal.
  auto with = [&](auto change) {
    Manifest m = small(id, "talk", {1, 1});
    change(m);
    return m;
  };
  const std::string details = "That deck's details don't look right.";
  const std::string refusing = "Refusing a file the host should never have listed: ";
  struct Case {
    Manifest manifest;
    std::string sentence;
  };
  // The 1–3 sentence follows max_files of 3; size 11 exceeds max_file_bytes of 10, and {10, 10, 1}
  // totals 21, over max_vuro_bytes of 20. Uppercase and 63-character hashes are refused as
  // well-formedness failures naming the file.
  const std::vector<Case> cases = {
      {with([](Manifest& m) { m.id = "dabcdefghijk1"; }), details},
      {with([](Manifest& m) { m.handle = "-studio"; }), details},
      {with([](Manifest& m) { m.handle = std::string(40, 'a'); }), details},
      {with([](Manifest& m) { m.slug = ""; }), details},
      {with([](Manifest& m) { m.slug = "Talk"; }), details},
      {with([](Manifest& m) { m.version = 0; }), details},
      {with([](Manifest& m) { m.files.clear(); }), "A deck has 1\u20133 files."},
      {small(id, "talk", {1, 1, 1, 1}), "A deck has 1\u20133 files."},
      {with([](Manifest& m) { m.files[1].path = "../x"; }), refusing + "../x"},
      {with([](Manifest& m) { m.files[1].path = "a\\b"; }), refusing + "a\\b"},
      {with([](Manifest& m) { m.files[1].sha256 = std::string(64, 'A'); }), refusing + "f1"},
      {with([](Manifest& m) { m.files[1].sha256 = std::string(63, 'a'); }), refusing + "f1"},
      {with([](Manifest& m) { m.files[1].size = 11; }), refusing + "f1"},
      {small(id, "talk", {10, 10, 1}), "This deck is too large to keep offline."},
      {with([](Manifest& m) { m.files[0].path = "sub/index.html"; }), "The deck has no index.html."},
  };
  // ASSERT stops the loop at the first manifest that was wrongly accepted, so the sentence it
  // prints is that case's expected refusal.
  for (const Case& c : cases) {
    auto r = f.store->begin(c.manifest);
    ASSERT_FALSE(r.ok()) << c.sentence;
    EXPECT_EQ(r.message(), c.sentence);
  }
  // After fifteen refusals the store has not created even its offline folder.
  EXPECT_FALSE(fs::exists(f.dir / "offline"));
  // Exactly at the limits passes.
  EXPECT_TRUE(f.store->begin(small(id, "talk", {10, 10})).ok());
  // Three 1-byte files is exactly max_files; the line above uses two 10-byte files, each at
  // max_file_bytes and together at max_vuro_bytes.
  EXPECT_TRUE(f.store->begin(small(id, "talk", {1, 1, 1})).ok());
}

// The refused path is the host's text: it reaches the page as one line that reads
// as it is written, whole, whatever it holds.
TEST(OfflineBegin, ARefusedPathIsEchoedWithItsControlsEscaped) {
  OfflineFixture f(small_limits());
  const std::string id = deck_id();
  struct Case {
    std::string path;
    std::string echoed;
  };
  // The NUL case is built with an explicit length of 14 so the string keeps its bytes after the \0
  // instead of ending there.
  const std::vector<Case> cases = {
      {"two\nlines\r\tend", "two\\nlines\\r\\tend"},
      {std::string("cut\0short.html", 14), "cut\\u0000short.html"},
      {"slides\u202Elmth.js", "slides\\u202Elmth.js"},
      {"bell\x07\x1b[31m", "bell\\u0007\\u001B[31m"},
      {"bad\xff.js", "bad\uFFFD.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoed);
    Manifest m = small(id, "talk", {1, 1});
    m.files[1].path = c.path;
    // An invalid checksum guarantees the file is refused even where the path alone might pass, so
    // every case reaches the echoed path.
    m.files[1].sha256 = "not a checksum";
    auto r = f.store->begin(m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Refusing a file the host should never have listed: " + c.echoed);
  }
}

// Byte and deck quotas count saved decks other than the one being replaced.
TEST(OfflineBegin, QuotasCountOnlyOtherDecks) {
  OfflineFixture f(small_limits());
  // Deck a takes 20 of the 30 offline bytes.
  f.save(deck_id('a'), "studio", "one", 1, {{"index.html", "0123456789"}, {"b", "0123456789"}});  // 20 bytes
  // 20 saved + 10 new = 30: exactly the limit.
  EXPECT_TRUE(f.store->begin(small(deck_id('b'), "two", {10})).ok());
  // 20 saved plus 11 new is 31, one over the offline total; the sentence is expected word for
  // word, whatever limit is configured.
  auto over = f.store->begin(small(deck_id('b'), "two", {10, 1}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "Your offline decks would take more than 5 GB. Remove one first.");
  // Replacing the saved deck is judged against the others only.
  EXPECT_TRUE(f.store->begin(small(deck_id('a'), "one", {10, 10})).ok());

  // A second saved deck brings the count to max_decks of 2.
  f.save(deck_id('b'), "studio", "two", 1, {{"index.html", "x"}});
  // A third deck id is refused by count even though its one byte fits.
  auto third = f.store->begin(small(deck_id('c'), "three", {1}));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.message(), "Up to 2 decks can be kept offline. Remove one first.");
  // Re-staging deck b is a replacement, not a third deck: 20 bytes of deck a plus 1 new is 21,
  // within 30.
  EXPECT_TRUE(f.store->begin(small(deck_id('b'), "two", {1})).ok());
}

// The staged meta caps the title at 200 characters and a type at 100, and gives an empty type
// application/octet-stream.
TEST(OfflineBegin, StagedMetaCutsTitleAndTypesAndAnswersWhatIsStaged) {
  OfflineFixture f;
  const std::string id = deck_id();
  Manifest m = make_manifest(id, "studio", "talk", 3, kDeck, "");
  m.title = std::string(250, 't');
  m.files[0].type = std::string(150, 'y');
  auto begun = f.store->begin(m);
  ASSERT_TRUE(begun.ok()) << begun.message();
  // begin answers the paths already staged for this version; a fresh download has none.
  EXPECT_TRUE(begun->empty());
  // The staged meta sits inside the version's .partial folder until commit.
  auto text = os::read_file(f.deck_dir(id) / "v3.partial" / "manifest.json");
  ASSERT_TRUE(text.ok());
  auto staged = parse_meta_text(*text);
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(staged->title, std::string(200, 't'));
  // savedAt stays 0 while staged; commit fills it in (see the commit test expecting it above 0).
  EXPECT_EQ(staged->savedAt, 0u);
  EXPECT_EQ(staged->files.at("a.js").type, std::string(100, 'y'));
  EXPECT_EQ(staged->files.at("index.html").type, "application/octet-stream");
  // 41 + 10 = 51 bytes, summed from the file sizes.
  EXPECT_EQ(staged->bytes, kDeck.at("index.html").size() + kDeck.at("a.js").size());
}

// A second begin with the same manifest keeps and reports staged files; a changed manifest
// discards them.
TEST(OfflineBegin, ResumesAnInterruptedDownloadAndStartsOverWhenTheFilesChange) {
  OfflineFixture f;
  const std::string id = deck_id();
  Manifest m = make_manifest(id, "studio", "talk", 1, kDeck);
  ASSERT_TRUE(f.store->begin(m).ok());
  ASSERT_TRUE(f.put(id, 1, "a.js", kDeck.at("a.js")).ok());

  auto again = f.store->begin(m);
  ASSERT_TRUE(again.ok());
  // Only a.js was put, so only it is reported as staged.
  EXPECT_EQ(*again, std::vector<std::string>{"a.js"});

  // files[0] is a.js, as the type expectations in the test above confirm; changing its type alone
  // counts as different files.
  m.files[0].type = "text/javascript";  // one type changed: the staged files go
  auto changed = f.store->begin(m);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->empty());
  // The earlier staged a.js is deleted, not merely left unreported.
  EXPECT_FALSE(fs::exists(f.deck_dir(id) / "v1.partial" / "files" / "a.js"));
}

// A put leaves its file's flush to the commit, so after a power cut a staged file
// can have its size but not its bytes. A later run trusts no staged file it did
// not write: its begin answers only the good ones, and its commit publishes
// nothing damaged.
TEST(OfflineBegin, StagedFilesOfAnEarlierRunAreCheckedBeforeTheyCount) {
  // Runs once with a begin before the commit and once committing straight away; both must reject
  // the zeroed file.
  for (const bool begins : {true, false}) {
    SCOPED_TRACE(begins ? "begin, then commit" : "commit at once");
    OfflineFixture f;
    const std::string id = deck_id();
    const Manifest m = make_manifest(id, "studio", "talk", 1, kDeck);
    ASSERT_TRUE(f.store->begin(m).ok());
    for (const auto& [path, bytes] : kDeck) ASSERT_TRUE(f.put(id, 1, path, bytes).ok());
    // What a power cut can leave of a file whose bytes never reached the disk.
    const fs::path lost = f.deck_dir(id) / "v1.partial" / "files" / "a.js";
    // Same size as a.js but every byte zero, which a size check alone would accept.
    ASSERT_TRUE(os::write_file_atomic(lost, std::string(kDeck.at("a.js").size(), '\0')).ok());

    // A fresh store stands for a restart: it wrote none of the staged files, so it must rehash
    // them.
    f.store = std::make_unique<OfflineStore>(f.dir);  // the next run
    if (begins) {
      auto staged = f.store->begin(m);
      ASSERT_TRUE(staged.ok());
      // The zeroed a.js fails its hash and drops out; only index.html is reported.
      EXPECT_EQ(*staged, std::vector<std::string>{"index.html"});
    }
    auto committed = f.store->commit(id, 1);
    ASSERT_FALSE(committed.ok());
    // The commit reports the damaged file as missing rather than publishing it.
    EXPECT_EQ(committed.message(), "a.js is still missing.");

    // Putting a.js again from this run makes the same commit succeed with the real bytes.
    ASSERT_TRUE(f.put(id, 1, "a.js", kDeck.at("a.js")).ok());
    ASSERT_TRUE(f.store->commit(id, 1).ok());
    EXPECT_EQ(os::read_file(f.deck_dir(id) / "v1" / "files" / "a.js").value(), kDeck.at("a.js"));
  }
}

// The first sentence shows whether read_put_request refused the headers or, failing that, put
// refused the body.
TEST(OfflinePut, EveryRefusalHasItsSentenceAndWritesNothing) {
  OfflineFixture f;
  const std::string id = deck_id();
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 3, kDeck)).ok());
  const std::string js = kDeck.at("a.js");
  const std::string sha = os::sha256_hex(js);
  using H = os::Headers;
  // The first header is spelled X-Deck while the cases use lower case, so names are matched
  // regardless of case.
  auto headers = [&](std::string version, std::string path, std::optional<std::string> hash) {
    H h{{"X-Deck", id}, {"x-version", version}, {"x-path", path}};
    if (hash) h.emplace_back("x-sha256", *hash);
    return h;
  };
  struct Case {
    H headers;
    std::string body;
    std::string sentence;
  };
  // Versions accept only digits, with at most a leading '+', within 32 bits (4294967296 is 2^32).
  // An id ending in a newline counts as missing, not bad. An empty hash or a body one byte longer
  // gives the manifest mismatch; same-size wrong bytes count as damage.
  const std::vector<Case> cases = {
      {H{{"x-version", "3"}, {"x-path", "a.js"}, {"x-sha256", sha}}, js, "missing x-deck"},
      {H{{"x-deck", id + "\n"}, {"x-version", "3"}}, js, "missing x-deck"},
      {H{{"x-deck", id}, {"x-path", "a.js"}}, js, "missing x-version"},
      {headers("-3", "a.js", sha), js, "bad x-version"},
      {headers("3.0", "a.js", sha), js, "bad x-version"},
      {headers(" 3", "a.js", sha), js, "bad x-version"},
      {headers("4294967296", "a.js", sha), js, "bad x-version"},
      {headers("+", "a.js", sha), js, "bad x-version"},
      {headers("", "a.js", sha), js, "bad x-version"},
      {H{{"x-deck", id}, {"x-version", "3"}}, js, "missing x-path"},
      {headers("3", "a%FF.js", sha), js, "bad x-path"},
      {headers("3", "a.js", std::nullopt), js, "missing x-sha256"},
      {headers("3", "a.js", ""), js, "a.js doesn't match the manifest."},
      {H{{"x-deck", "../x"}, {"x-version", "3"}, {"x-path", "a.js"}, {"x-sha256", sha}}, js, "Not a deck id."},
      {headers("4", "a.js", sha), js, "That download wasn't started."},
      {headers("3", "b.js", sha), js, "That file isn't in the deck."},
      {headers("3", "a.js", sha), js + " ", "a.js doesn't match the manifest."},
      {headers("3", "a.js", sha), std::string(js.size(), 'x'), "a.js arrived damaged (its hash doesn't match). Try again."},
  };
  // A put is tried only when the headers parse, and the sentence stays empty when both steps
  // accept.
  for (const Case& c : cases) {
    auto request = read_put_request(c.headers);
    std::string sentence = request ? "" : request.message();
    if (request) {
      auto stored = f.store->put(*request, c.body);
      sentence = stored ? "" : stored.message();
    }
    EXPECT_EQ(sentence, c.sentence);
  }
  // None of the refused puts left a file or a temporary behind in the staging folder.
  EXPECT_EQ(f.entries(f.deck_dir(id) / "v3.partial" / "files"), std::vector<std::string>{});

  // "+3" is version 3; the path arrives percent-encoded; "+" stays "+".
  auto request = read_put_request(headers("+3", "a.js", sha));
  ASSERT_TRUE(request.ok());
  // "+3" parses as version 3 and the put of the real bytes succeeds.
  EXPECT_EQ(request->version, 3u);
  ASSERT_TRUE(f.store->put(*request, js).ok());
  // Percent-decoding turns %2F into a slash and %20 into a space, while '+' stays literal instead
  // of becoming a space.
  EXPECT_EQ(read_put_request(headers("3", "img%2Fa%20b+c.png", sha))->path, "img/a b+c.png");
}

// Writing twice must leave only the target name in its folder, never a leftover temporary.
TEST(OfflinePut, WritesThroughATemporaryFileBesideTheTarget) {
  OfflineFixture f;
  const std::string id = deck_id();
  DeckContent deck = {{"index.html", "<p>x</p>"}, {"img/logo.png", "PNG"}};
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 1, deck)).ok());
  ASSERT_TRUE(f.put(id, 1, "img/logo.png", "PNG").ok());
  const fs::path img = f.deck_dir(id) / "v1.partial" / "files" / "img";
  // Only logo.png remains; the temporary it was written through is gone.
  EXPECT_EQ(f.entries(img), std::vector<std::string>{"logo.png"});
  // Sent again: replaced, still no temporary file.
  ASSERT_TRUE(f.put(id, 1, "img/logo.png", "PNG").ok());
  EXPECT_EQ(f.entries(img), std::vector<std::string>{"logo.png"});
}

TEST(OfflinePut, ALargeDamagedFileLeavesNothingBehindAndAGoodOneIsStored) {
  // Large files are written while they are hashed: a mismatch found after the
  // bytes went to disk must still leave no file and no folder made for it.
  OfflineFixture f;
  // Two pool threads, mirroring the program, so hashing runs alongside the write.
  os::TaskPool pool(2);  // hashed on the pool while it is written, as in the program
  f.store->hash_on(pool.spawner());
  const std::string id = deck_id();
  // 3 << 20 is 3 MiB, meant to take the path where bytes reach disk while they are hashed.
  const std::string big(3 << 20, 'b');
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 1, {{"index.html", "<p>x</p>"}, {"a/b/big.bin", big}}))
                  .ok());
  std::string damaged = big;
  // Changing only the last byte means the mismatch can surface only after the whole body was
  // written.
  damaged[damaged.size() - 1] = 'c';
  PutRequest request{id, 1, "a/b/big.bin", os::sha256_hex(big)};
  auto stored = f.store->put(request, damaged);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.message(), "a/b/big.bin arrived damaged (its hash doesn't match). Try again.");
  const fs::path files = f.deck_dir(id) / "v1.partial" / "files";
  // Neither big.bin nor the a/b folders created for it remain.
  EXPECT_EQ(f.entries(files), std::vector<std::string>{});

  // The same request with the right bytes is then stored in full under a/b.
  ASSERT_TRUE(f.store->put(request, big).ok());
  EXPECT_EQ(os::read_file(files / "a" / "b" / "big.bin").value(), big);
  EXPECT_EQ(f.entries(files / "a" / "b"), std::vector<std::string>{"big.bin"});
}

// A page's large body arrives as a sealed memfd; the put copies it from the
// file in the kernel and checks the mapping's hash.
TEST(OfflinePut, ABodyMappedFromASealedFileIsStoredByteForByteOrRefused) {
  // Five bodies, each mapped from a sealed memfd; two of them are damaged.
  OfflineFixture f;
  os::TaskPool pool(2);
  f.store->hash_on(pool.spawner());
  const std::string id = deck_id();
  struct Case {
    size_t size;
    bool damaged;
  } cases[] = {{1, false}, {65537, false}, {(3 << 20) + 17, false}, {(3 << 20) + 17, true}, {5, true}};
  DeckContent deck = {{"index.html", "<p>x</p>"}};
  std::vector<std::string> bodies;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string body(cases[i].size, '\0');
    // The pattern depends on both position and case index, so a shifted or swapped copy would not
    // hash the same.
    for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>((k * 131 + i) & 0xff);
    // Every body, good or damaged, is listed so begin accepts all five paths.
    deck["f" + std::to_string(i) + ".bin"] = body;
    bodies.push_back(std::move(body));
  }
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 1, deck)).ok());
  const fs::path files = f.deck_dir(id) / "v1.partial" / "files";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string name = "f" + std::to_string(i) + ".bin";
    std::string sent = bodies[i];
    // Flipping one bit keeps the size, so the put reports damage rather than a manifest mismatch.
    if (cases[i].damaged) sent[sent.size() / 2] ^= 1;
    os::Fd fd(::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // The seals forbid shrinking, growing and writing, so the mapped bytes cannot change while the
    // put copies and hashes them.
    ASSERT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
    // The mapping takes ownership of the descriptor; file() still answers it so the put can copy
    // from the file.
    auto mapped = os::map_read_only(std::move(fd), sent.size());
    ASSERT_TRUE(mapped.has_value());
    ASSERT_GE(mapped->file(), 0);
    // The expected hash is always that of the undamaged body.
    auto stored = f.store->put({id, 1, name, os::sha256_hex(bodies[i])}, *mapped);
    if (cases[i].damaged) {
      ASSERT_FALSE(stored.ok());
      EXPECT_EQ(stored.message(), name + " arrived damaged (its hash doesn't match). Try again.");
      EXPECT_FALSE(fs::exists(files / name));
    } else {
      ASSERT_TRUE(stored.ok()) << stored.message();
      EXPECT_EQ(os::read_file(files / name).value(), bodies[i]);
    }
  }
  // Only the three undamaged bodies were stored.
  EXPECT_EQ(f.entries(files), (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin"}));
}

// Each case plants a regular file where the store needs a folder, then checks the page sentence
// and the logged path.
TEST(OfflineDownload, DiskFailuresGiveThePageTheReasonAndTheLogThePath) {
  // Tests run as root, where permissions stop nothing: a regular file where a
  // folder belongs makes the disk refuse instead.
  OfflineFixture f;
  const std::string id = deck_id();
  const DeckContent deck = {{"index.html", "<p>x</p>"}, {"img/logo.png", "PNG"}};
  struct Case {
    std::string name;
    std::function<Result<void>()> run;
    fs::path logged;
  } cases[] = {
      {"begin with a file for the deck folder",
       [&]() -> Result<void> {
         fs::create_directories(f.dir / "offline");
         // A regular file at the deck folder's path makes creating the staging folders fail.
         std::ofstream(f.deck_dir(id)) << "x";
         auto begun = f.store->begin(make_manifest(id, "studio", "talk", 1, deck));
         // The planted file is removed so the second case starts from a usable deck folder.
         fs::remove(f.deck_dir(id));
         if (!begun) return begun.error();
         return {};
       },
       f.deck_dir(id) / "v1.partial" / "files"},
      {"put with a file for the image folder",
       [&]() -> Result<void> {
         EXPECT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 1, deck)).ok());
         // The begin succeeded first, then a file takes the place of the img folder the put needs.
         std::ofstream(f.deck_dir(id) / "v1.partial" / "files" / "img") << "x";
         return f.put(id, 1, "img/logo.png", "PNG");
       },
       f.deck_dir(id) / "v1.partial" / "files" / "img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // stderr is captured because the store writes its log line there.
    testing::internal::CaptureStderr();
    auto result = c.run();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.ok());
    // The page sees only the reason, without any path.
    EXPECT_EQ(result.message(), "Couldn't save the deck: Not a directory.");
    // The log names the exact folder that could not be made.
    EXPECT_NE(log.find("[deck] Couldn't create " + c.logged.string() + ": Not a directory."), std::string::npos)
        << log;
  }
}

// Commit refuses bad ids and unstarted or unfinished downloads, and success clears older versions
// and stray downloads.
TEST(OfflineCommit, RefusesUnfinishedDownloadsAndKeepsOnlyTheNewVersion) {
  OfflineFixture f;
  const std::string id = deck_id();
  // An invalid id is refused before any lookup of a download.
  EXPECT_EQ(f.store->commit("../x", 1).message(), "Not a deck id.");
  EXPECT_EQ(f.store->commit(id, 1).message(), "That download wasn't started.");

  f.save(id, "studio", "talk", 1, kDeck);
  // Version 2, staged except one file; a stray download of version 9 too.
  DeckContent v2 = {{"index.html", "<p>v2</p>"}, {"b.js", "b"}, {"c.js", "c"}};
  // A stray staged version 9 that the later commit must clean up.
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 9, v2)).ok());
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 2, v2)).ok());
  ASSERT_TRUE(f.put(id, 2, "index.html", v2.at("index.html")).ok());
  // Both b.js and c.js are missing; the sentence names b.js alone.
  auto missing = f.store->commit(id, 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "b.js is still missing.");
  // The failed commit leaves version 1 served.
  EXPECT_EQ(f.store->find_vuro("studio", "talk")->meta.version, 1u);

  ASSERT_TRUE(f.put(id, 2, "b.js", "b").ok());
  ASSERT_TRUE(f.put(id, 2, "c.js", "c").ok());
  auto saved = f.store->commit(id, 2);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_GT(saved->savedAt, 0u);
  // The old v1 folder and the stray v9.partial are both gone.
  EXPECT_EQ(f.entries(f.deck_dir(id)), (std::vector<std::string>{"meta.json", "v2"}));
  auto stored = f.store->find_vuro("studio", "talk");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->meta.version, 2u);
  EXPECT_EQ(stored->files_dir, f.deck_dir(id) / "v2" / "files");
  // 11 bytes is "<p>v2</p>" (9) plus b.js and c.js (1 each).
  EXPECT_NE(f.store->list_json().find("\"version\":2,\"bytes\":11,\"files\":3"), std::string::npos);
}

// Temporary names left by a failed put are dropped at commit, unless the manifest lists them.
TEST(OfflineCommit, LeftoverTemporaryFilesStayOutOfTheSavedVersion) {
  OfflineFixture f;
  const std::string id = deck_id();
  // .keep.part looks like a temporary but is listed, so it must survive.
  DeckContent deck = {{"index.html", "<p>x</p>"}, {".keep.part", "listed"}};
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 1, deck)).ok());
  for (const auto& [path, bytes] : deck) ASSERT_TRUE(f.put(id, 1, path, bytes).ok());
  // What a put that failed half-way leaves behind.
  const fs::path files = f.deck_dir(id) / "v1.partial" / "files";
  // The .part leftovers are written beside real paths, as an interrupted put would leave them.
  fs::create_directories(files / "img");
  ASSERT_TRUE(os::write_file_atomic(files / "img" / ".logo.png.part", "half").ok());
  ASSERT_TRUE(os::write_file_atomic(files / ".index.html.part", "half").ok());
  ASSERT_TRUE(f.store->commit(id, 1).ok());
  const fs::path saved = f.deck_dir(id) / "v1" / "files";
  // The img folder is carried over though now empty; only the listed .keep.part keeps its name.
  EXPECT_EQ(f.entries(saved), (std::vector<std::string>{".keep.part", "img", "index.html"}));
  EXPECT_TRUE(f.entries(saved / "img").empty());
}

// Commits of a version that is already saved, with the folder rename made to fail.
struct RecommitCase {
  // Test name used as the parameter's printed and generated name.
  const char* name;
  // Matched against the end of the source folder's name, so "v5" and "v5.partial" pick different
  // renames.
  const char* fail_from;  // the folder whose rename fails, if any
  // When true, meta.json cannot be written once the folders have moved.
  bool meta_write_fails;
};
void PrintTo(const RecommitCase& c, std::ostream* os) { *os << c.name; }

// Parameterised over the three failure points listed in the instantiation at the end of the file.
class OfflineRecommit : public ::testing::TestWithParam<RecommitCase> {};

// Recommitting version 5 over itself must leave the saved version serving after any failure.
TEST_P(OfflineRecommit, TheSavedDeckSurvivesAFailedCommit) {
  const RecommitCase c = GetParam();
  // Faults are injected only while failing is set, so the setup and the retry run on a normal
  // disk.
  bool failing = false;
  StoreOptions options;
  // The hook returns 0 or an errno; EIO stands for a disk error on the chosen folder.
  options.hooks.rename = [&](const fs::path& from, const fs::path& to) -> int {
    if (failing && c.fail_from != nullptr && from.filename().string().ends_with(c.fail_from)) return EIO;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  // Once the folders have moved, a folder with something in it stands where meta.json
  // is replaced, so its write fails, for root too; the saved text waits beside it.
  std::function<fs::path()> meta_path;
  // On the "moved" step, meta.json is set aside as .kept and a non-empty folder takes its name, so
  // its replacement fails.
  options.hooks.on_step = [&](std::string_view step) {
    if (!failing || !c.meta_write_fails || step != "moved") return;
    fs::rename(meta_path(), meta_path().string() + ".kept");
    fs::create_directories(meta_path() / "x");
  };
  // The fixture keeps the hooks, which see meta_path by reference, so assigning meta_path below
  // still takes effect.
  OfflineFixture f(options);
  const std::string id = deck_id();
  meta_path = [&] { return f.deck_dir(id) / "meta.json"; };
  // Version 5 is saved, then staged again, so commit must set the saved folder aside before moving
  // the new one in.
  f.save(id, "studio", "talk", 5, kDeck);
  const std::string before = os::read_file(f.deck_dir(id) / "meta.json").value();

  DeckContent next = {{"index.html", "<p>new</p>"}, {"n.js", "new"}};
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", 5, next)).ok());
  for (const auto& [path, bytes] : next) ASSERT_TRUE(f.put(id, 5, path, bytes).ok());
  // failing is cleared right after the commit so the retry and the checks run without faults.
  failing = true;
  auto r = f.store->commit(id, 5);
  failing = false;
  ASSERT_FALSE(r.ok());
  // The blocking folder is removed and the original meta.json restored before comparing.
  if (c.meta_write_fails) {
    fs::remove_all(meta_path());
    fs::rename(meta_path().string() + ".kept", meta_path());
  }

  // meta.json and the folder it names are as they were; the download is still staged.
  EXPECT_EQ(os::read_file(f.deck_dir(id) / "meta.json").value(), before);
  EXPECT_EQ(os::read_file(f.deck_dir(id) / "v5" / "files" / "a.js").value(), kDeck.at("a.js"));
  // The download survives the failure, so the retry needs no new puts.
  EXPECT_TRUE(fs::exists(f.deck_dir(id) / "v5.partial" / "files" / "n.js"));
  // Reloading from disk checks what a restart would serve, not only the store's memory.
  f.store->load_decks();
  auto stored = f.store->find_vuro("studio", "talk");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->files_dir, f.deck_dir(id) / "v5" / "files");

  // Once the disk behaves, the same commit goes through.
  auto again = f.store->commit(id, 5);
  ASSERT_TRUE(again.ok()) << again.message();
  // The retry publishes n.js and drops a.js from the old content.
  EXPECT_EQ(os::read_file(f.deck_dir(id) / "v5" / "files" / "n.js").value(), "new");
  EXPECT_FALSE(fs::exists(f.deck_dir(id) / "v5" / "files" / "a.js"));
  // No set-aside folder or staging folder remains.
  EXPECT_EQ(f.entries(f.deck_dir(id)), (std::vector<std::string>{"meta.json", "v5"}));
}

// Each case fails at a different step: the staged move, setting the saved folder aside, or writing
// meta.json.
INSTANTIATE_TEST_SUITE_P(Failures, OfflineRecommit,
                         ::testing::Values(RecommitCase{"MovingTheDownloadFails", "v5.partial", false},
                                           RecommitCase{"SettingTheSavedVersionAsideFails", "v5", false},
                                           RecommitCase{"WritingMetaJsonFails", nullptr, true}),
                         [](const ::testing::TestParamInfo<RecommitCase>& info) { return info.param.name; });

// Two threads repeat begin, put and commit on one deck with different content.
TEST(OfflineStoreConcurrency, CallsForOneDeckDoNotInterleave) {
  // Two pages downloading the same deck at once: every commit sees a complete
  // staging folder or a clear refusal, never a half-emptied one.
  OfflineFixture f;
  const std::string id = deck_id();
  // A 200000-byte index.html makes each put take long enough for the threads to overlap.
  DeckContent a = {{"index.html", std::string(200000, 'a')}, {"x.js", "a"}};
  DeckContent b = {{"index.html", std::string(200000, 'b')}, {"x.js", "b"}};
  auto run = [&](const DeckContent& deck) {
    for (int i = 0; i < 20; ++i) {
      // A begin refused because of the other thread skips that round.
      if (!f.store->begin(make_manifest(id, "studio", "talk", 1, deck)).ok()) continue;
      // Results are ignored: the other thread may restart the download between these calls.
      for (const auto& [path, bytes] : deck) (void)f.put(id, 1, path, bytes);
      (void)f.store->commit(id, 1);
    }
  };
  std::thread t1(run, a), t2(run, b);
  t1.join();
  t2.join();
  // Whatever content won, every file listed in the reloaded meta must match its hash.
  f.store->load_decks();
  auto stored = f.store->find_vuro("studio", "talk");
  ASSERT_TRUE(stored);
  for (const auto& [path, entry] : stored->meta.files) {
    auto bytes = os::read_file(stored->files_dir / path);
    ASSERT_TRUE(bytes.ok()) << path;
    EXPECT_EQ(os::sha256_hex(*bytes), entry.sha256) << path;
  }
}

}  // namespace
}  // namespace vuro::offline
