// The update signature check from the command line, for bench/update.
//
//   update_tool verify FILE SIGFILE PUBKEYFILE
//     Checks FILE against its minisign signature with the updater's verifier,
//     hashing the mapped file. Exit 0 when it verifies, 1 when not.
//   update_tool memory FILE SIGFILE PUBKEYFILE RUNS
//     Loads FILE once, then verifies it from memory RUNS times (the updater's
//     own case: the download is held in memory) and prints one line per run:
//     "<seconds> <MB/s>".

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "updates/minisign.hpp"

namespace {

using namespace vuro::updates;

bool read_text(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: update_tool verify FILE SIGFILE PUBKEYFILE\n"
               "       update_tool memory FILE SIGFILE PUBKEYFILE RUNS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  std::string sig_text, key_text;
  if (!read_text(argv[3], sig_text) || !read_text(argv[4], key_text)) {
    std::fprintf(stderr, "couldn't read the signature or the key\n");
    return 2;
  }
  auto sig = minisign::parse_signature(sig_text);
  auto key = minisign::parse_public_key(key_text);
  if (!sig || !key) {
    std::fprintf(stderr, "%s\n", !sig ? sig.message().c_str() : key.message().c_str());
    return 1;
  }

  if (mode == "verify" && argc == 5) {
    // The file is mapped, not copied: the hash reads the page cache directly.
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(argv[2]);
      return 2;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    minisign::Verifier verifier;
    if (size > 0) {
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (map == MAP_FAILED) {
        std::perror(argv[2]);
        return 2;
      }
      ::madvise(map, size, MADV_SEQUENTIAL);
      verifier.update(std::string_view(static_cast<const char*>(map), size));
      ::munmap(map, size);
    }
    ::close(fd);
    auto verified = verifier.finish(*sig, *key);
    if (!verified) {
      std::fprintf(stderr, "%s\n", verified.message().c_str());
      return 1;
    }
    return 0;
  }

  if (mode == "memory" && argc == 6) {
    std::string data;
    if (!read_text(argv[2], data)) {
      std::perror(argv[2]);
      return 2;
    }
    const int runs = std::stoi(argv[5]);
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto verified = minisign::verify(data, *sig, *key);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!verified) {
        std::fprintf(stderr, "%s\n", verified.message().c_str());
        return 1;
      }
      std::printf("%.6f %.1f\n", seconds, static_cast<double>(data.size()) / 1e6 / seconds);
    }
    return 0;
  }
  return usage();
}
