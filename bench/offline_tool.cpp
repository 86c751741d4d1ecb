// Helper of bench/offline: seeds a saved deck, serves it with the offline
// server, and times an offline_put of a large file.
//
//   offline_tool seed <data-dir>          saves deck @bench/deck (index.html, f2k.bin, f100k.bin, f1m.bin, f10m.bin)
//   offline_tool serve <data-dir>         prints "header <name>: <run key>" and "port N", serves until stdin closes
//   offline_tool put <data-dir> [MiB] [runs]
//                                         times puts against hashing alone; prints
//                                         both rates, their ratio and the commit's
//                                         flush per file; then the same with the
//                                         bytes in a sealed memfd, as a page sends
//                                         a large body

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "offline/server.hpp"
#include "os/sha256.hpp"
#include "offline/store.hpp"
#include "os/bytes.hpp"
#include "os/fd.hpp"
#include "os/tasks.hpp"

namespace {

using namespace vuro;
using Clock = std::chrono::steady_clock;

const std::string kId = "dbenchbench22";

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

offline::ManifestFile entry(const std::string& path, const std::string& bytes, const std::string& type) {
  return {path, bytes.size(), os::sha256_hex(bytes), type};
}

int die(const std::string& what) {
  std::cerr << "offline_tool: " << what << "\n";
  return 1;
}

int seed(const std::string& dir) {
  offline::OfflineStore store(dir);
  store.load_decks();
  const std::string index = "<!doctype html><html><head><title>bench</title><script src=\"a.js\"></script></head>"
                            "<body>bench</body></html>";
  const std::string f2k = random_bytes(2048, 1);
  const std::string f100k = random_bytes(100 * 1024, 2);
  const std::string f1m = random_bytes(1024 * 1024, 3);
  const std::string f10m = random_bytes(10 * 1024 * 1024, 4);
  offline::Manifest m;
  m.id = kId;
  m.handle = "bench";
  m.slug = "deck";
  m.version = 1;
  m.files = {entry("index.html", index, "text/html"), entry("f2k.bin", f2k, "application/octet-stream"),
             entry("f100k.bin", f100k, "application/octet-stream"), entry("f1m.bin", f1m, "application/octet-stream"),
             entry("f10m.bin", f10m, "application/octet-stream")};
  if (auto r = store.begin(m); !r) return die(r.message());
  for (const auto& [path, bytes] : {std::pair{"index.html", index}, {"f2k.bin", f2k}, {"f100k.bin", f100k},
                                    {"f1m.bin", f1m}, {"f10m.bin", f10m}}) {
    if (auto r = store.put({kId, 1, path, os::sha256_hex(bytes)}, bytes); !r) return die(r.message());
  }
  if (auto r = store.commit(kId, 1); !r) return die(r.message());
  std::cout << (store.root() / kId / "v1" / "files").string() << "\n";
  return 0;
}

int serve(const std::string& dir) {
  offline::StoreOptions options;
  options.preferred_port = 0;
  offline::OfflineStore store(dir, options);
  store.load_decks();
  auto port = store.ensure_server(nullptr);
  if (!port) return die(port.message());
  // The header the program's windows add to every request for the server.
  std::cout << "header " << offline::kKeyHeader << ": " << offline::run_secret() << "\n";
  std::cout << "port " << *port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Streams through more memory than the caches hold, so the next timed pass
// reads its input from memory as a download's fresh bytes would be.
void evict_caches() {
  static std::vector<uint64_t> scratch(size_t{128} << 17);  // 128 MiB
  uint64_t sum = 0;
  for (size_t i = 0; i < scratch.size(); i += 8) sum += ++scratch[i];
  if (sum == 0) std::puts("");  // keeps the loop from being optimised away
}

// The bytes in a new sealed memfd, written through a mapping as the page's
// process writes a large body: none of its pages was ever mapped here.
os::Fd sealed_copy(const std::string& bytes) {
  os::Fd fd(::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) std::abort();
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) std::abort();
  std::memcpy(map, bytes.data(), bytes.size());
  ::munmap(map, bytes.size());
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) std::abort();
  return fd;
}

struct Spread {
  double median, low, high;
};

Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Each run stores a new file (as a fresh download does) and hashes the same
// bytes alone, in alternating order, each from cold caches. The put is timed as
// one pass from the call to the point where its bytes are hashed and written,
// and as the whole call. The files' flush to the disk waits for the commit,
// which flushes the deck's files once; it is timed at the end, per file.
int put(const std::string& dir, size_t mib, int runs) {
  const size_t size = mib * 1024 * 1024;
  const std::string index = "<p>big</p>";
  Clock::time_point written, flushed;
  offline::StoreOptions options;
  options.hooks.on_step = [&](std::string_view step) {
    if (step == "put-written") written = Clock::now();
    if (step == "files-flushed") flushed = Clock::now();
  };
  offline::OfflineStore store(dir, options);
  os::TaskPool pool(4);  // the program hashes on its task pool
  store.hash_on(pool.spawner());
  std::vector<std::string> inputs, shas;
  offline::Manifest m;
  m.id = "dbigbigbigbig";
  m.handle = "bench";
  m.slug = "big";
  m.version = 1;
  m.files = {entry("index.html", index, "text/html")};
  for (int i = 0; i < runs; ++i) {
    inputs.push_back(random_bytes(size, 100 + static_cast<unsigned>(i)));
    shas.push_back(os::sha256_hex(inputs.back()));
    m.files.push_back({"big" + std::to_string(i) + ".bin", size, shas.back(), "application/octet-stream"});
  }
  if (auto r = store.begin(m); !r) return die(r.message());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const double mb = static_cast<double>(size) / 1e6;
  std::vector<double> hash_ms, put_ms, flush_ms, waited_ms, ratio, waited_ratio;
  std::vector<double> fresh_hash_ms, fresh_put_ms, fresh_ratio;
  for (int i = 0; i < runs; ++i) {
    const std::string& bytes = inputs[static_cast<size_t>(i)];
    double hash_alone = 0, hash_write = 0, waited = 0;
    auto time_hash = [&] {
      evict_caches();
      const auto start = Clock::now();
      const std::string hex = os::sha256_hex(bytes);
      hash_alone = ms(Clock::now() - start);
      if (hex != shas[static_cast<size_t>(i)]) std::abort();
    };
    auto time_put = [&]() -> bool {
      evict_caches();
      const auto start = Clock::now();
      auto r = store.put({m.id, 1, "big" + std::to_string(i) + ".bin", shas[static_cast<size_t>(i)]}, bytes);
      waited = ms(Clock::now() - start);
      if (!r) return false;
      hash_write = ms(written - start);
      return true;
    };
    // The same bytes as the program gets a large body: a sealed memfd it maps
    // (the put) and an equally fresh copy (the hashing alone).
    double fresh_hash = 0, fresh_put = 0;
    auto time_fresh_hash = [&] {
      os::Fd fd = sealed_copy(bytes);
      evict_caches();
      const auto start = Clock::now();
      auto mapped = os::map_read_only(std::move(fd), bytes.size());
      if (!mapped || os::sha256_hex(mapped->view()) != shas[static_cast<size_t>(i)]) std::abort();
      fresh_hash = ms(Clock::now() - start);
    };
    auto time_fresh_put = [&]() -> bool {
      os::Fd fd = sealed_copy(bytes);
      evict_caches();
      const auto start = Clock::now();
      auto mapped = os::map_read_only(std::move(fd), bytes.size());
      if (!mapped) return false;
      auto r = store.put({m.id, 1, "big" + std::to_string(i) + ".bin", shas[static_cast<size_t>(i)]}, *mapped);
      fresh_put = ms(Clock::now() - start);
      return static_cast<bool>(r);
    };
    const bool hash_first = i % 2 == 0;
    if (hash_first) time_hash();
    if (!time_put()) return die("put failed");
    if (!hash_first) time_hash();
    if (hash_first) time_fresh_hash();
    if (!time_fresh_put()) return die("put from a memfd failed");
    if (!hash_first) time_fresh_hash();
    fresh_hash_ms.push_back(fresh_hash);
    fresh_put_ms.push_back(fresh_put);
    fresh_ratio.push_back(fresh_put / fresh_hash);
    hash_ms.push_back(hash_alone);
    put_ms.push_back(hash_write);
    waited_ms.push_back(waited);
    ratio.push_back(hash_alone / hash_write);
    waited_ratio.push_back(waited / hash_alone);
    std::printf("run %d (%s first): hash alone %.1f ms (%.0f MB/s), hash + write %.1f ms (%.0f MB/s), "
                "ratio %.2f; the put returned after %.1f ms (%.2fx hashing)\n",
                i + 1, hash_first ? "hash" : "put", hash_alone, mb / (hash_alone / 1000.0), hash_write,
                mb / (hash_write / 1000.0), ratio.back(), waited, waited_ratio.back());
    std::printf("      from a sealed memfd: hash alone %.1f ms, the put returned after %.1f ms (%.2fx hashing)\n",
                fresh_hash, fresh_put, fresh_ratio.back());
  }
  // The commit flushes every file of the deck once, before it publishes them.
  if (auto r = store.put({m.id, 1, "index.html", os::sha256_hex(index)}, index); !r) return die(r.message());
  const auto commit_start = Clock::now();
  if (auto r = store.commit(m.id, 1); !r) return die(r.message());
  flush_ms.push_back(ms(flushed - commit_start) / runs);
  const Spread h = spread_of(hash_ms), p = spread_of(put_ms), f = spread_of(flush_ms), r = spread_of(ratio);
  const Spread w = spread_of(waited_ms), wr = spread_of(waited_ratio);
  std::printf("median of %d puts of %zu MiB: hash alone %.1f ms [%.1f-%.1f] (%.0f MB/s); hash + write in one pass "
              "%.1f ms [%.1f-%.1f] (%.0f MB/s); the commit's flush %.1f ms a file\n",
              runs, mib, h.median, h.low, h.high, mb / (h.median / 1000.0), p.median, p.low, p.high,
              mb / (p.median / 1000.0), f.median);
  std::printf("hash + write rate / hash alone rate: median %.2f, spread %.2f-%.2f (goal 0.90)\n", r.median, r.low,
              r.high);
  // What the page's offline_put waits for: hashing and writing, the whole call (the flush waits for the commit).
  std::printf("the whole put (what the caller waits for): %.1f ms [%.1f-%.1f]; "
              "per run / hash alone: median %.2fx, spread %.2f-%.2f (goal at most 1.5x); "
              "with the commit's flush of its file: %.1f ms\n",
              w.median, w.low, w.high, wr.median, wr.low, wr.high, w.median + f.median);
  const Spread fh = spread_of(fresh_hash_ms), fp = spread_of(fresh_put_ms), fr = spread_of(fresh_ratio);
  // What the program gets: a page's large body arrives as a sealed memfd, mapped fresh in this process.
  std::printf("from a sealed memfd, as a page sends it: hash alone %.1f ms [%.1f-%.1f]; the whole put %.1f ms "
              "[%.1f-%.1f]; per run / hash alone: median %.2fx, spread %.2f-%.2f (goal at most 1.5x)\n",
              fh.median, fh.low, fh.high, fp.median, fp.low, fp.high, fr.median, fr.low, fr.high);
  std::printf("RESULT memfd_put_ms=%.2f memfd_hash_ms=%.2f memfd_put_per_hash=%.3f memfd_low=%.3f memfd_high=%.3f ",
              fp.median, fh.median, fr.median, fr.low, fr.high);
  std::printf("put_ms=%.2f put_per_hash=%.3f ", w.median, wr.median);
  std::printf("hash_write_ms=%.2f hash_write_mbps=%.0f hash_mbps=%.0f ratio=%.3f ratio_low=%.3f "
              "ratio_high=%.3f flush_ms=%.2f\n",
              p.median, mb / (p.median / 1000.0), mb / (h.median / 1000.0), r.median, r.low, r.high, f.median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return die("usage: offline_tool seed|serve|put <data-dir> [MiB] [runs]");
  const std::string command = argv[1];
  const std::string dir = argv[2];
  if (command == "seed") return seed(dir);
  if (command == "serve") return serve(dir);
  if (command == "put") {
    return put(dir, argc > 3 ? std::stoul(argv[3]) : 25, argc > 4 ? std::stoi(argv[4]) : 5);
  }
  return die("unknown command " + command);
}
