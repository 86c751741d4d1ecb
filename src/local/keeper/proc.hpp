#pragma once
// Reading /proc with plain system calls, allocating nothing: shared by the keeper,
// which must not allocate once it runs the program, and by the program, which
// ends and collects what a killed keeper left behind.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

namespace vuro::local::keeper {

// What /proc/<pid>/stat says of a process: its state, parent and group.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Reads /proc/<pid>/stat with plain system calls, allocating nothing.
inline bool read_proc_stat(pid_t pid, ProcStat& out) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // "pid (name) S ppid pgrp ...": the name may hold anything, ')' included.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') return false;
  out.state = p[2];
  p += 4;
  long fields[2] = {0, 0};
  for (long& field : fields) {
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') field = field * 10 + (*p++ - '0');
    if (*p++ != ' ') return false;
  }
  out.parent = static_cast<pid_t>(fields[0]);
  out.group = static_cast<pid_t>(fields[1]);
  return true;
}

// Calls fn(pid, stat) for every process /proc lists; plain system calls only.
template <class Fn>
inline void each_process(Fn&& fn) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      if (length == 0) break;
      const char* name = buffer + at + 19;
      at += length;
      long pid = 0;
      for (const char* c = name; *c != '\0' && pid >= 0; ++c) {
        pid = (*c >= '0' && *c <= '9' && pid < 100'000'000) ? pid * 10 + (*c - '0') : -1;
      }
      ProcStat stat;
      if (pid > 0 && read_proc_stat(static_cast<pid_t>(pid), stat)) fn(static_cast<pid_t>(pid), stat);
    }
  }
  ::close(dir);
}

}  // namespace vuro::local::keeper
