/*
 * Ties TCP connections to the processes that hold them, using only /proc. tcp_inodes_to scans this
 * process's IPv4 and IPv6 TCP tables for rows whose remote port matches and returns their socket
 * inodes. socket_fds_of then reads a process's descriptor links and keeps those that point at one
 * of those inodes. descendants_of takes one snapshot of every process's parent, then walks that
 * snapshot outward from the ancestor.
 */
#include "support/proc_sockets.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vuro::test {

namespace fs = std::filesystem;

std::set<unsigned long> tcp_inodes_to(uint16_t port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // A row that does not yield all ten leading fields, such as a short or malformed line, is
      // skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto colon = remote.rfind(':');
      // The remote address is "hexaddr:hexport", so the port after the last colon is read as hex:
      // "0100007F:1F90" gives 0x1F90 = 8080. A row with inode 0 cannot match any "socket:[n]"
      // link.
      if (colon == std::string::npos || inode == 0) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

std::optional<std::vector<int>> socket_fds_of(pid_t pid, const std::set<unsigned long>& inodes) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::vector<int> found;
  // An error while stepping through the folder gives nullopt instead of a partial list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0) continue;
    // Skips the 8 characters of "socket:[", and stoul stops at the closing ']'.
    const unsigned long inode = std::stoul(target.substr(8));
    // The link's file name is the descriptor number.
    if (inodes.count(inode) != 0) found.push_back(std::stoi(it->path().filename().string()));
  }
  return found;
}

std::vector<ChildProcess> descendants_of(pid_t ancestor) {
  struct Entry {
    ChildProcess process;
    pid_t parent = 0;
  };
  std::vector<Entry> all;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // gone meanwhile
    // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses, so the last ')' ends it.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    all.push_back({{static_cast<pid_t>(std::stol(name)), stat.substr(open + 1, close - open - 1)}, ppid});
  }
  std::vector<ChildProcess> below;
  std::set<pid_t> parents{ancestor};
  // Passes repeat until one adds nobody, because a child may come before its parent in the
  // snapshot. With ancestor 10 and entries (30, parent 20) then (20, parent 10), the first pass
  // adds 20, the second adds 30 and the third adds none. insert's result keeps a pid from being
  // listed twice.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Entry& e : all) {
      if (parents.count(e.parent) != 0 && parents.insert(e.process.pid).second) {
        below.push_back(e.process);
        grew = true;
      }
    }
  }
  return below;
}

}  // namespace vuro::test
