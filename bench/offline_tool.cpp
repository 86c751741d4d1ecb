// Helper of bench/offline: seeds a saved deck, serves it with the offline
// server, and times an offline_put of a large file.
//
//   offline_tool seed <data-dir>          saves deck @bench/deck (index.html, f2k.bin, f100k.bin, f1m.bin, f10m.bin)
//   offline_tool serve <data-dir>         prints "header <name>: <run key>" and "port N", serves until stdin closes
//   offline_tool put <data-dir> [MiB] [rounds]
//                                         times, per round, a put from a sealed memfd
//                                         (as a page sends a large body) and one of
//                                         bytes in memory against OpenSSL hashing the
//                                         same bytes in memory, and the memfd put's
//                                         stages alone; prints each round, then the
//                                         median, quartiles and extremes of each figure

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "best_sha256.hpp"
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

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);  // every thread's, the pool's hashing included
  return usage.ru_minflt;
}

// CPU time of every thread of this process so far, in ms: beside a pass's wall
// time, it tells work from waiting (for a CPU on a busy machine, or for the disk).
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms_of = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
}

// Time every thread of this process spent ready to run but waiting for a CPU so
// far, in ms, as the scheduler counts it (0 where the kernel keeps no count).
double run_queue_ms() {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long on_cpu = 0, waiting = 0;
    if (stat >> on_cpu >> waiting) total += static_cast<double>(waiting) / 1e6;
  }
  return total;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median, quartiles (linear between ranks) and extremes of one figure over the rounds.
struct Stats {
  double median, q1, q3, low, high;
};

Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    const double rank = p * static_cast<double>(v.size() - 1);
    const size_t below = static_cast<size_t>(rank);
    const size_t above = std::min(below + 1, v.size() - 1);
    return v[below] + (v[above] - v[below]) * (rank - static_cast<double>(below));
  };
  return {at(0.5), at(0.25), at(0.75), v.front(), v.back()};
}

// One round's figures, by name; every pass adds its own.
using Figures = std::map<std::string, std::vector<double>>;

// Each round puts two new files of a new deck, as a fresh download does (a put
// over a file still being written back would wait for the disk to drop it): one
// from bytes in this process's memory and one from a sealed memfd mapped fresh,
// as a page's large body arrives. Beside them, as the baseline, OpenSSL hashes
// the same bytes in memory; and, to show where a put's time goes, the stages of
// the memfd put are timed on their own, each on a fresh memfd. The passes run in
// one order in even rounds and in the reverse order in odd ones, each from cold
// caches. The commit that ends each round flushes the files; that flush (what a
// download's last step waits for, not a put) is timed per file.
int put(const std::string& dir, size_t mib, int runs) {
  const size_t size = mib * 1024 * 1024;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const std::string index = "<p>big</p>";
  Clock::time_point hashed, written, flushed;
  offline::StoreOptions options;
  options.hooks.on_step = [&](std::string_view step) {
    if (step == "put-hashed") hashed = Clock::now();
    if (step == "put-written") written = Clock::now();
    if (step == "files-flushed") flushed = Clock::now();
  };
  offline::OfflineStore store(dir, options);
  os::TaskPool pool(4);  // the program hashes on its task pool
  store.hash_on(pool.spawner());
  const bench::BestSha256 digest;
  const std::filesystem::path scratch = std::filesystem::path(dir) / "scratch";
  std::filesystem::create_directories(scratch);
  const double mb = static_cast<double>(size) / 1e6;

  Figures all;
  for (int round = -1; round < runs; ++round) {  // round -1 warms up and is not counted
    const std::string bytes = random_bytes(size, 100 + static_cast<unsigned>(round + 1));
    const std::string sha = digest.hex(bytes);
    offline::Manifest m;
    m.id = "dbig";  // and nine letters naming the round: a deck of its own
    for (int n = round + 1, i = 0; i < 9; ++i, n /= 26) m.id += static_cast<char>('a' + n % 26);
    m.handle = "bench";
    m.slug = "big";
    m.version = 1;
    m.files = {entry("index.html", index, "text/html"),
               {"mem.bin", size, sha, "application/octet-stream"},
               {"fd.bin", size, sha, "application/octet-stream"}};
    if (auto r = store.begin(m); !r) return die(r.message());
    Figures f;
    std::vector<std::function<bool()>> passes = {
        // The baseline: hashing the bytes in memory.
        [&] {
          evict_caches();
          const double cpu = cpu_ms(), queued = run_queue_ms();
          const auto start = Clock::now();
          const std::string hex = digest.hex(bytes);
          f["hash"].push_back(ms(Clock::now() - start));
          f["hash_cpu"].push_back(cpu_ms() - cpu);
          f["hash_queued"].push_back(run_queue_ms() - queued);
          return hex == sha;
        },
        // A put of bytes in memory.
        [&] {
          evict_caches();
          const auto start = Clock::now();
          auto r = store.put({m.id, 1, "mem.bin", sha}, bytes);
          const auto end = Clock::now();
          f["mem_put"].push_back(ms(end - start));
          f["mem_written"].push_back(ms(written - start));
          return static_cast<bool>(r);
        },
        // A put of a page's body: the sealed memfd mapped, put, and let go.
        [&] {
          os::Fd fd = sealed_copy(bytes);
          evict_caches();
          const long faults = minor_faults();
          const double cpu = cpu_ms(), queued = run_queue_ms();
          const auto start = Clock::now();
          auto mapped = os::map_read_only(std::move(fd), size);
          const auto at_map = Clock::now();
          if (!mapped) return false;
          auto r = store.put({m.id, 1, "fd.bin", sha}, *mapped);
          const auto end = Clock::now();
          f["fd_cpu"].push_back(cpu_ms() - cpu);
          f["fd_queued"].push_back(run_queue_ms() - queued);
          f["fd_faults"].push_back(static_cast<double>(minor_faults() - faults));
          mapped.reset();
          f["fd_unmap"].push_back(ms(Clock::now() - end));
          f["fd_put"].push_back(ms(end - start));
          f["fd_map"].push_back(ms(at_map - start));
          f["fd_hashed"].push_back(ms(hashed - at_map));
          f["fd_finish"].push_back(ms(end - hashed));
          return static_cast<bool>(r);
        },
        // Stage: hashing a fresh mapping of the memfd, as the put's hashing task
        // does (the mapping's page faults included).
        [&] {
          os::Fd fd = sealed_copy(bytes);
          evict_caches();
          const auto start = Clock::now();
          void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
          if (map == MAP_FAILED) return false;
          const std::string hex = digest.hex({static_cast<const char*>(map), size});
          f["st_hash_fresh"].push_back(ms(Clock::now() - start));
          ::munmap(map, size);
          return hex == sha;
        },
        // Beside it: hashing the memfd read 1 MiB at a time into one buffer, no
        // mapping (and so no page faults) at all.
        [&] {
          os::Fd fd = sealed_copy(bytes);
          evict_caches();
          const auto start = Clock::now();
          EVP_MD_CTX* ctx = EVP_MD_CTX_new();
          EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
          bool ok = ctx && md && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
          static std::vector<char> buffer(size_t{1} << 20);
          for (off_t at = 0; ok && static_cast<size_t>(at) < size;) {
            const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), at);
            ok = n > 0 && EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n)) == 1;
            at += n;
          }
          unsigned char out[EVP_MAX_MD_SIZE];
          unsigned length = 0;
          ok = ok && EVP_DigestFinal_ex(ctx, out, &length) == 1;
          f["st_hash_read"].push_back(ms(Clock::now() - start));
          EVP_MD_free(md);
          EVP_MD_CTX_free(ctx);
          return ok;
        },
        // Stages: the page faults alone (one read a page), hashing the mapped
        // pages once they are in, and letting the mapping go.
        [&] {
          os::Fd fd = sealed_copy(bytes);
          evict_caches();
          const long faults = minor_faults();
          const auto start = Clock::now();
          void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
          if (map == MAP_FAILED) return false;
          const auto* p = static_cast<const volatile char*>(map);
          char sum = 0;
          for (size_t at = 0; at < size; at += page) sum = static_cast<char>(sum + p[at]);
          const auto faulted = Clock::now();
          f["st_faults"].push_back(static_cast<double>(minor_faults() - faults));
          const std::string hex = digest.hex({static_cast<const char*>(map), size});
          const auto done = Clock::now();
          ::munmap(map, size);
          const auto unmapped = Clock::now();
          f["st_fault"].push_back(ms(faulted - start));
          f["st_hash_mapped"].push_back(ms(done - faulted));
          f["st_unmap"].push_back(ms(unmapped - done));
          return hex == sha && sum != 1;
        },
        // Stages: the kernel's copy from the memfd to a new file (blocks
        // reserved first, 1 MiB at a time, as the put writes), starting its
        // write-back, closing and renaming it.
        [&] {
          os::Fd source = sealed_copy(bytes);
          evict_caches();
          const auto part = scratch / ".copy.part";
          const auto target = scratch / ("copy" + std::to_string(round + 1));
          const auto start = Clock::now();
          os::Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
          if (!out.valid() || ::fallocate(out.get(), 0, 0, static_cast<off_t>(size)) != 0) return false;
          for (off_t at = 0; static_cast<size_t>(at) < size;) {
            const size_t piece = std::min(size - static_cast<size_t>(at), size_t{1} << 20);
            if (::sendfile(out.get(), source.get(), &at, piece) <= 0) return false;
          }
          const auto copied = Clock::now();
          (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
          const auto started = Clock::now();
          if (out.close() != 0) return false;
          const auto closed = Clock::now();
          if (::rename(part.c_str(), target.c_str()) != 0) return false;
          const auto renamed = Clock::now();
          f["st_copy"].push_back(ms(copied - start));
          f["st_writeback"].push_back(ms(started - copied));
          f["st_close"].push_back(ms(closed - started));
          f["st_rename"].push_back(ms(renamed - closed));
          return true;
        },
    };
    const bool forward = round % 2 == 0;
    if (!forward) std::reverse(passes.begin(), passes.end());
    for (auto& pass : passes) {
      if (!pass()) return die("a pass of round " + std::to_string(round + 1) + " failed");
    }
    if (auto r = store.put({m.id, 1, "index.html", os::sha256_hex(index)}, index); !r) return die(r.message());
    const auto commit_start = Clock::now();
    if (auto r = store.commit(m.id, 1); !r) return die(r.message());
    f["flush"].push_back(ms(flushed - commit_start) / 2);  // the two large files; index.html is nothing beside them
    if (auto r = store.remove(m.id); !r) return die(r.message());
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    if (round < 0) continue;
    const double hash = f["hash"][0];
    f["fd_ratio"].push_back(f["fd_put"][0] / hash);
    f["mem_ratio"].push_back(f["mem_put"][0] / hash);
    f["written_rate"].push_back(hash / f["mem_written"][0]);
    std::printf(
        "round %2d (hash %s): hash %5.1f ms; put from a sealed memfd %6.1f ms (%.2fx hashing); "
        "put of bytes in memory %5.1f ms (%.2fx), hashed and written at %5.1f ms\n",
        round + 1, forward ? "first" : "last", hash, f["fd_put"][0], f["fd_ratio"][0], f["mem_put"][0],
        f["mem_ratio"][0], f["mem_written"][0]);
    for (auto& [name, values] : f) all[name].insert(all[name].end(), values.begin(), values.end());
  }

  auto row = [&](const char* label, const char* name, const char* unit = "ms") {
    const Stats s = stats_of(all.at(name));
    std::printf("  %-58s %8.2f %s  IQR %8.2f-%-8.2f min-max %8.2f-%.2f\n", label, s.median, unit, s.q1, s.q3, s.low,
                s.high);
  };
  std::printf("\n%d rounds of %zu MiB, median, interquartile range and extremes over the rounds:\n", runs, mib);
  row("hashing the bytes in memory (the baseline)", "hash");
  row("  its CPU time", "hash_cpu");
  row("  its time waiting for a CPU", "hash_queued");
  row("a put from a sealed memfd, until it answers", "fd_put");
  row("  per round, / hashing", "fd_ratio", "x ");
  row("a put of bytes in memory, until it answers", "mem_put");
  row("  per round, / hashing", "mem_ratio", "x ");
  row("  hashing / (hashed and written, one pass): rate ratio", "written_rate", "x ");
  std::printf("where the memfd put's time goes (its own moments):\n");
  row("mapping the memfd", "fd_map");
  row("hashed (pool task) and copied to the file (this thread)", "fd_hashed");
  row("write-back started, closed, renamed", "fd_finish");
  row("page faults during the put (count)", "fd_faults", "  ");
  row("CPU time of all threads during the put", "fd_cpu");
  row("their time waiting for a CPU (ready to run) during it", "fd_queued");
  row("letting the mapping go, after the answer", "fd_unmap");
  std::printf("the same stages timed alone, each on a fresh memfd:\n");
  row("hashing a fresh mapping (its page faults included)", "st_hash_fresh");
  row("  touching every page of a fresh mapping", "st_fault");
  row("  page faults of that (count)", "st_faults", "  ");
  row("  hashing the mapped pages once they are in", "st_hash_mapped");
  row("  letting the mapping go", "st_unmap");
  row("hashing the memfd read 1 MiB at a time (no mapping)", "st_hash_read");
  row("copying the memfd to a new file in the kernel", "st_copy");
  row("starting its write-back (sync_file_range)", "st_writeback");
  row("closing it", "st_close");
  row("renaming it", "st_rename");
  row("the commit's flush, per 25 MiB file (not part of a put)", "flush");

  // The per-round rate ratio, for the goal's verdict (bench/offline judges it on the rounds).
  std::printf("ROUNDS written_rate");
  for (const double v : all.at("written_rate")) std::printf(" %.5f", v);
  std::printf("\n");
  std::printf("RESULT rounds=%d mb=%.3f", runs, mb);
  for (const auto& [name, values] : all) {
    const Stats s = stats_of(values);
    std::printf(" %s=%.3f %s_q1=%.3f %s_q3=%.3f %s_low=%.3f %s_high=%.3f", name.c_str(), s.median, name.c_str(), s.q1,
                name.c_str(), s.q3, name.c_str(), s.low, name.c_str(), s.high);
  }
  std::printf("\n");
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
