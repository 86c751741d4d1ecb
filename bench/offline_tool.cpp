// Helper of bench/offline: seeds a saved deck, serves it with the offline
// server, and times an offline_put of a large file.
//
//   offline_tool seed <data-dir>          saves deck @bench/deck (index.html, f2k.bin, f100k.bin)
//   offline_tool serve <data-dir>         prints "port N", serves until stdin closes
//   offline_tool put <data-dir> [MiB]     times one put; prints hash/write/flush milliseconds

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "offline/sha256.hpp"
#include "offline/store.hpp"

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
  return {path, bytes.size(), offline::sha256_hex(bytes), type};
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
  offline::Manifest m;
  m.id = kId;
  m.handle = "bench";
  m.slug = "deck";
  m.version = 1;
  m.files = {entry("index.html", index, "text/html"), entry("f2k.bin", f2k, "application/octet-stream"),
             entry("f100k.bin", f100k, "application/octet-stream")};
  if (auto r = store.begin(m); !r) return die(r.message());
  for (const auto& [path, bytes] : {std::pair{"index.html", index}, {"f2k.bin", f2k}, {"f100k.bin", f100k}}) {
    if (auto r = store.put({kId, 1, path, offline::sha256_hex(bytes)}, bytes); !r) return die(r.message());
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
  std::cout << "port " << *port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Each run stores a new file (as a fresh download does); prints each run and the medians.
int put(const std::string& dir, size_t mib, int runs) {
  const std::string bytes = random_bytes(mib * 1024 * 1024, 3);
  const std::string sha = offline::sha256_hex(bytes);
  const std::string index = "<p>big</p>";
  Clock::time_point hashed, written, flushed;
  offline::StoreOptions options;
  options.hooks.on_step = [&](std::string_view step) {
    if (step == "put-hashed") hashed = Clock::now();
    if (step == "put-written") written = Clock::now();
    if (step == "put-flushed") flushed = Clock::now();
  };
  offline::OfflineStore store(dir, options);
  offline::Manifest m;
  m.id = "dbigbigbigbig";
  m.handle = "bench";
  m.slug = "big";
  m.version = 1;
  m.files = {entry("index.html", index, "text/html")};
  for (int i = 0; i < runs; ++i) {
    m.files.push_back({"big" + std::to_string(i) + ".bin", bytes.size(), sha, "application/octet-stream"});
  }
  if (auto r = store.begin(m); !r) return die(r.message());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> hash, write, flush, total;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (auto r = store.put({m.id, 1, "big" + std::to_string(i) + ".bin", sha}, bytes); !r) return die(r.message());
    const auto done = Clock::now();
    hash.push_back(ms(hashed - start));
    write.push_back(ms(written - hashed));
    flush.push_back(ms(flushed - written));
    total.push_back(ms(done - start));
    std::printf("run %d: hash %.1f ms, write %.1f ms, flush %.1f ms, whole put %.1f ms\n", i + 1, hash.back(),
                write.back(), flush.back(), total.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  const double hw = median(hash) + median(write);
  std::printf("median put of %zu MiB: hash %.1f ms + write %.1f ms = %.1f ms (%.0f MB/s); flush %.1f ms apart\n",
              mib, median(hash), median(write), hw, mb / (hw / 1000.0), median(flush));
  std::printf("RESULT hash_write_ms=%.2f hash_write_mbps=%.0f flush_ms=%.2f\n", hw, mb / (hw / 1000.0),
              median(flush));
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
