/*
 * Tests for installing a managed Bun. install_bun fetches a zip through an HttpClient from a local
 * TestServer, checks its size and SHA-256 against a BunSource, and unpacks the bun executable from
 * the asset's folder. It then renames that executable into the managed folder under root_/data.
 * The fixture builds archives with make_zip, sets a route for each test, and records every
 * progress line in log_. Each failure case expects an exact sentence or its start, a count of
 * requests, and nothing written; unpack_bun is also called on its own for damaged data and disk
 * errors.
 */
#include "local/bun_install.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.hpp"
#include "os/files.hpp"
#include "os/sha256.hpp"
#include "runtime_fixture.hpp"
#include "support/test_server.hpp"
#include "support/zip_maker.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vuro::local::BunSource;
using vuro::test::TestResponse;
using vuro::test::TestServer;
using vuro::test::ZipEntry;

namespace {

constexpr const char* kAsset = "bun-linux-x64-baseline";
const std::string kProgram = "#!/bin/sh\necho 'a stand-in for bun'\n";

// Lays the archive out like a release: a folder named after the asset, holding an executable bun
// and a plain license file. The modes are full st_mode values, 040755 for the folder and 0100755
// for the program.
std::string bun_zip(const std::string& program = kProgram) {
  return vuro::test::make_zip({{std::string(kAsset) + "/", "", 040755},
                               {std::string(kAsset) + "/bun", program, 0100755},
                               {std::string(kAsset) + "/LICENSE.md", "license", 0100644}});
}

class BunInstall : public vuro::test::RuntimeFixture {
 protected:
  fs::path managed() const { return vuro::local::managed_bun_dir(root_ / "data"); }

  // The checksum is taken from the same zip the test serves, so the check passes unless the
  // response is altered. The limit of 1 << 20 bytes is what the failure sentences call 1 MB.
  BunSource source(const std::string& zip, const std::string& path = "/bun.zip") const {
    return BunSource{server_.base_url() + path, kAsset, vuro::os::sha256_hex(zip), 1 << 20};
  }
  // Clearing log_ first means each comparison sees only this install's lines.
  vuro::Result<void> install(const BunSource& source) {
    log_.clear();
    return vuro::local::install_bun(http_, source, managed(), [this](std::string_view line) {
      log_.emplace_back(line);
    });
  }
  // Nothing of the managed Bun exists, not even its parent folder.
  void expect_nothing_written() const { EXPECT_FALSE(fs::exists(root_ / "data" / "runtime")); }

  TestServer server_;
  vuro::net::HttpClient http_{"0.3.1"};
  std::vector<std::string> log_;
};

TEST_F(BunInstall, DownloadsChecksUnpacksAndRenamesIntoTheManagedFolder) {
  const std::string zip = bun_zip();
  server_.route("GET", "/bun.zip", TestResponse::text(200, zip, "application/zip"));
  // A redirect to the file's storage is followed.
  server_.route("GET", "/release", TestResponse{302, {{"Location", "/bun.zip"}}, ""});
  // A half-written executable and an old one from an earlier install are replaced.
  file(managed() / "bun.download", "partial", 0644);
  file(managed() / "bun", "old bun");

  // Asking for /release makes the install follow the 302 before the zip itself arrives.
  auto done = install(source(zip, "/release"));
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(log_, (std::vector<std::string>{"Downloading Bun 1.4.3 …", "✓ SHA-256 matches Bun's published checksum."}));
  EXPECT_EQ(vuro::os::read_file(managed() / "bun").value(), kProgram);
  EXPECT_FALSE(fs::exists(managed() / "bun.download"));
  struct stat st {};
  ASSERT_EQ(::stat((managed() / "bun").c_str(), &st), 0);
  // Only the permission bits are compared, and they must be the 0755 the archive stored, not the
  // 0644 of the leftover download.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Detection then finds it last, as the managed Bun.
  file(root_ / "node" / "node");
  file(root_ / "node" / "npm");
  // With a folder holding node and npm listed before the managed folder, the result is still the
  // managed bun, flagged as managed.
  auto runtime = vuro::local::choose_runtime({root_ / "node", managed()}, managed(), std::nullopt);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->program, managed() / "bun");
  EXPECT_TRUE(runtime->managed);
}

TEST_F(BunInstall, EveryFailureHasItsSentenceAndWritesNothing) {
  const std::string zip = bun_zip();
  const std::string altered = [&] {
    std::string z = zip;
    // Flipping the low bit of the middle byte keeps the size but changes the SHA-256, which the
    // expected sentence quotes.
    z[z.size() / 2] ^= 1;
    return z;
  }();
  const std::string no_entry = vuro::test::make_zip({{"bun", kProgram, 0100755}});
  const std::string folder_entry = vuro::test::make_zip({{std::string(kAsset) + "/bun/", "", 040755}});
  const std::string not_zip = "PK but not an archive at all";
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  // Forty chunks of 64 KiB make 2,621,440 bytes with no length header, so the 1 MB limit can only
  // be crossed while the body arrives.
  for (int i = 0; i < 40; ++i) chunks.emplace_back(0ms, std::string(64 * 1024, 'x'));

  struct Case {
    const char* name;
    TestResponse response;
    BunSource source;
    std::string sentence;  // the start of the sentence when prefix is set
    bool prefix = false;
    // False for the two cases where no request reaches this server: the missing checksum stops
    // before any download, and the refused URL points at an unused port.
    bool asked = true;  // the download was tried
  };
  BunSource small = source(zip);
  small.max_bytes = 100;
  BunSource unchecked = source(zip);
  unchecked.sha256.clear();
  BunSource refused = source(zip);
  refused.url = "http://127.0.0.1:" + std::to_string(vuro::test::unused_port()) + "/bun.zip";

  const std::vector<Case> cases = {
      {"altered by one byte", TestResponse::text(200, altered), source(zip),
       "The Bun download doesn't match its published SHA-256 (" + vuro::os::sha256_hex(altered) +
           "); not installing it."},
      {"not found", TestResponse::text(404, "no such release"), source(zip),
       "Couldn't download Bun: the server answered with HTTP status 404."},
      {"server failure without a body", TestResponse::text(503, ""), source(zip),
       "Couldn't download Bun: the server answered with HTTP status 503."},
      {"connection dropped mid-body",
       TestResponse{200, {{"Content-Length", std::to_string(zip.size() * 2)}}, zip}, source(zip),
       "The Bun download broke off: ", true},
      {"too large by its length", TestResponse::text(200, zip), small,
       "The Bun download is larger than 100 bytes; not installing it."},
      {"too large as it arrives", TestResponse{200, {}, "", 0ms, false, chunks}, source(zip),
       "The Bun download is larger than 1 MB; not installing it."},
      {"no executable in its folder", TestResponse::text(200, no_entry), source(no_entry),
       "The archive has no bun executable."},
      {"a folder in the executable's place", TestResponse::text(200, folder_entry), source(folder_entry),
       "The archive has no bun executable."},
      {"not an archive", TestResponse::text(200, not_zip), source(not_zip), "Bad archive: ", true},
      {"no checksum for this machine", TestResponse::text(200, zip), unchecked,
       "This build of Ombri Vuro has no published checksum for this machine's Bun, so it cannot install it.", false,
       false},
      {"nothing listens", TestResponse::text(200, zip), refused, "Couldn't download Bun: ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/bun.zip", c.response);
    const size_t before = server_.requests().size();
    auto done = install(c.source);
    ASSERT_FALSE(done.ok());
    if (c.prefix) {
      // rfind with position 0 returns 0 only when the message starts with the sentence, and the
      // size check then demands some detail after it.
      EXPECT_EQ(done.message().rfind(c.sentence, 0), 0u) << done.message();
      EXPECT_GT(done.message().size(), c.sentence.size());
    } else {
      EXPECT_EQ(done.message(), c.sentence);
    }
    // Counting requests from before this call keeps earlier cases out of the count.
    EXPECT_EQ(server_.requests().size() - before, c.asked ? 1u : 0u);
    // The checksum line only once the archive's own checks come next.
    std::vector<std::string> lines;
    // The downloading line is expected whenever a checksum exists, even if the download then
    // fails. The checksum line is expected only for archive failures, which come after the hash
    // matched.
    if (!c.source.sha256.empty()) lines.emplace_back("Downloading Bun 1.4.3 …");
    if (c.sentence.rfind("Bad archive", 0) == 0 || c.sentence.rfind("The archive", 0) == 0) {
      lines.emplace_back("✓ SHA-256 matches Bun's published checksum.");
    }
    EXPECT_EQ(log_, lines);
    expect_nothing_written();
  }
}

TEST_F(BunInstall, DamagedDataInTheArchiveIsCaughtBeforeWriting) {
  // A stored program long enough that one flipped byte in the middle lies in its data.
  std::string program(64 * 1024, '\0');
  // The pattern is computed from the index, so a 64-byte slice from offset 30000 can be searched
  // for in the archive.
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 7919) >> 3);
  std::string zip = bun_zip(program);
  // If the slice is found, the entry was stored as is, and the byte 10 past its start is program
  // data. Otherwise a byte a third of the way in is taken to be in the compressed stream.
  const size_t at = zip.find(program.substr(30000, 64));
  if (at != std::string::npos) {
    zip[at + 10] ^= 0x40;  // stored as is: corrupt the data, leave the headers
  } else {
    zip[zip.size() / 3] ^= 0x40;  // compressed: corrupt the stream
  }
  // Calling unpack_bun directly skips the download and its checksum, so only the archive's own
  // check can catch the damage.
  auto done = vuro::local::unpack_bun(zip, kAsset, managed());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.message().rfind("The bun executable in the archive is damaged (", 0), 0u) << done.message();
  expect_nothing_written();
}

TEST_F(BunInstall, DiskFailuresAreTheInstallsOwnSentenceAndLeaveNoPartialFile) {
  // Each stops the unpacking for root too: a file where the folder must be, and a
  // folder with something in it where the finished executable goes.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The errno whose strerror text must end the sentence.
    int err;
  } cases[] = {
      {"no folder can be made", [&] { file(root_ / "data", "a file where the folder should be", 0644); }, ENOTDIR},
      {"the rename fails", [&] { file(managed() / "bun" / "kept", "x", 0644); }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data folder, so the previous case's arrangement is gone.
    fs::remove_all(root_ / "data");
    c.arrange();
    auto done = vuro::local::unpack_bun(bun_zip(), kAsset, managed());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), "Couldn't install Bun: " + std::string(std::strerror(c.err)) + ".");
    // The sentence must not contain paths under root_, while the error's detail must contain them.
    EXPECT_EQ(done.message().find(root_.string()), std::string::npos);
    EXPECT_NE(done.error().detail.find(root_.string()), std::string::npos);
    EXPECT_FALSE(fs::exists(managed() / "bun.download"));
  }
}

TEST_F(BunInstall, ATrickleIsEndedWhileASlowLinkFinishes) {
  const std::string zip = bun_zip();
  std::vector<std::pair<std::chrono::milliseconds, std::string>> trickle, slow;
  // A byte every 100 ms for a minute: it never stalls, and never finishes either.
  for (int i = 0; i < 600; ++i) trickle.emplace_back(100ms, "x");
  // About 320 bytes a second, over more than one of the floor's windows.
  for (size_t at = 0; at < zip.size(); at += 32) slow.emplace_back(100ms, zip.substr(at, 32));
  // More than ten chunks at 100 ms each make the slow feed last over a second, past several 500 ms
  // windows.
  ASSERT_GT(slow.size(), 10u);
  BunSource source = this->source(zip);
  // The floor is 100 bytes a second checked over 500 ms windows. The trickle's 10 bytes a second
  // falls under it, while the slow link's 320 bytes a second stays above.
  source.min_rate = {100, 500ms};

  // No length and no end: the body is only the timed chunks, one byte every 100 ms.
  server_.route("GET", "/bun.zip", TestResponse{200, {}, "", 0ms, false, trickle});
  auto ended = install(source);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.message().rfind("The Bun download broke off: ", 0), 0u) << ended.message();
  EXPECT_NE(ended.message().find("fewer than 100 bytes a second arrived over 1 second"), std::string::npos)
      << ended.message();
  expect_nothing_written();

  server_.route("GET", "/bun.zip", TestResponse{200, {}, "", 0ms, false, slow});
  // The same source with the slow route must finish, so the floor ends only feeds that stay below
  // the rate.
  auto done = install(source);
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(vuro::os::read_file(managed() / "bun").value(), kProgram);
}

TEST(BunSourceDefault, NamesThisMachinesReleaseFile) {
  // Checks the release file and checksum for the architecture this test is built for. On any other
  // architecture only the size bound below is checked.
  const BunSource source = vuro::local::default_bun_source();
#if defined(__x86_64__)
  EXPECT_EQ(source.asset, "bun-linux-x64-baseline");
  EXPECT_EQ(source.sha256, "1fc2edac843102909e3a1be1d8d9802cc6071cf074e67e88231f4ffe0f8b397b");
#elif defined(__aarch64__)
  EXPECT_EQ(source.asset, "bun-linux-aarch64");
  EXPECT_EQ(source.sha256, "efa9813da5ed72423bf847f916e8d2c47c0d776add972354026a75e10da9aa21");
#endif
  // An empty asset means there is no release for this machine, so the URL and can_install are not
  // checked.
  if (!source.asset.empty()) {
    EXPECT_EQ(source.url, "https://github.com/oven-sh/bun/releases/download/bun-v1.4.3/" + source.asset + ".zip");
    EXPECT_TRUE(vuro::local::can_install(source)) << "\"Install Bun\" is offered on this machine";
  }
  // The limit must stay above this byte count on every architecture.
  EXPECT_GT(source.max_bytes, 41786424u);
}

}  // namespace
