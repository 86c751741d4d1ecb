#pragma once
// Which processes hold which TCP connections, read from /proc: a connection is
// found by its remote port in /proc/self/net/tcp{,6} and its socket's inode in
// a process's /proc/PID/fd links. For checking that no descriptor of the
// program reaches a process it starts.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vuro::test {

// The inodes of this network namespace's TCP sockets whose remote port is port
// (the client side of connections to a server on that port).
[[nodiscard]] std::set<unsigned long> tcp_inodes_to(uint16_t port);

// The descriptors of process pid that are sockets among inodes; none when its
// descriptor folder cannot be read (the process has gone, or it is not ours).
[[nodiscard]] std::optional<std::vector<int>> socket_fds_of(pid_t pid, const std::set<unsigned long>& inodes);

struct ChildProcess {
  pid_t pid = 0;
  std::string comm;  // the kernel's short name, as /proc/PID/stat has it
};
// The processes below ancestor: its children, theirs, and so on (a sandbox may
// stand between a program and what it starts).
[[nodiscard]] std::vector<ChildProcess> descendants_of(pid_t ancestor);

}  // namespace vuro::test
