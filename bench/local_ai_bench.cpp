// The local AI proxy's streaming, measured from page JavaScript in one real
// window: a dashboard on a loopback deck host reads a long chunked answer from a
// loopback model server through localAi.fetch (the shell's proxy), side by side
// with the same page reading the same server directly with fetch.
//
// Two kinds of run, each done by both sides in every round, the side that goes
// first alternating from round to round:
//  - bulk: BYTES of answer sent as fast as the server can, in CHUNK-byte chunks;
//    figure: bytes per second from the call to the last byte;
//  - paced: COUNT small chunks, one every GAP ms, as a model emits tokens, each
//    carrying the server's send time; figure: the median time from the server's
//    send to the page's read, per chunk.
// The page is cross-origin isolated (COOP + COEP), which gives performance.now()
// a fine step; the model server answers with CORS so the page may read it directly.
//
// Usage: local_ai_bench [-r ROUNDS] [--bytes N] [--chunk N] [--count N] [--gap MS]
// (needs a display; bench/local_ai provides one)

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench_window.hpp"
#include "judge.hpp"
#include "desktop/gtk/gtk_desktop.hpp"

namespace fs = std::filesystem;

namespace {

// Sorts its own copy and takes the middle value, or the mean of the two middle values when the
// count is even; an empty vector gives NaN. Example: {3, 1, 2, 4} sorts to 1, 2, 3, 4, n is 4, so
// the result is (2 + 3) / 2 = 2.5.
double median_of(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the model server: one thread per connection, chunked answers ----

bool send_all(int fd, const char* data, size_t size) {
  // send may write fewer bytes than asked, so this loops until everything is out. MSG_NOSIGNAL
  // turns a write to a closed peer into an error return instead of SIGPIPE, so a page that drops
  // its stream only ends that connection's thread. A zero or negative return gives false.
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool send_chunk(int fd, const std::string& data) {
  char size[32];
  // Frames one HTTP/1.1 chunk as the hex length, CRLF, the data, CRLF. Example: 100 bytes of data
  // gives "64\r\n" + data + "\r\n". Empty data would produce the terminating zero chunk, so
  // callers never pass it.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string frame(size, static_cast<size_t>(n));
  frame += data;
  frame += "\r\n";
  return send_all(fd, frame.data(), frame.size());
}

// Finds "key=" anywhere in the target and parses the digits after it with atol. An absent key
// gives the fallback, and a non-numeric value gives 0.
long query_number(const std::string& target, const std::string& key, long fallback) {
  const auto at = target.find(key + "=");
  return at == std::string::npos ? fallback : std::atol(target.c_str() + at + key.size() + 1);
}

// Wall-clock microseconds since the epoch. The page subtracts this stamp from
// performance.timeOrigin + performance.now(), which is also wall time, so both ends share one
// epoch on this one machine.
int64_t realtime_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Reads only up to the blank line that ends the request head and ignores any body. It then answers
// with a chunked stream, half-closes and drains.
void serve_model(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<size_t>(n));
  }
  // The request target is the text between the first two spaces of the request line. Example: "GET
  // /v1/stream?mode=bulk HTTP/1.1" gives "/v1/stream?mode=bulk".
  const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  // Access-Control-Allow-Origin lets the page's direct fetch read the body. no-store keeps both
  // sides off any cache. Connection: close gives every run its own connection.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nAccess-Control-Allow-Origin: *\r\n"
      "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  bool ok = send_all(fd, answer.data(), answer.size());
  // The 32-byte floor leaves room in a paced line for its 16-digit stamp and newline; the page
  // asks for 100-byte paced chunks.
  const long chunk = std::max(32L, query_number(target, "chunk", 16384));
  if (target.find("mode=paced") != std::string::npos) {
    const long count = query_number(target, "count", 200), gap_ms = query_number(target, "gap", 10);
    // Deadlines are absolute on CLOCK_MONOTONIC, each one gap after the previous deadline rather
    // than after the previous send, so time spent sending does not push later chunks back. The
    // inner loop carries whole seconds out of tv_nsec.
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; ok && i < count; ++i) {
      next.tv_nsec += gap_ms * 1000000;
      while (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      char stamp[32];
      // Zero-padded to exactly 16 digits because the page reads the first 16 characters of each
      // line and divides by 1000 to get milliseconds.
      std::snprintf(stamp, sizeof stamp, "%016lld", static_cast<long long>(realtime_us()));
      std::string line = stamp;
      // Pads the line with 'x' to chunk - 1 bytes plus the newline, so every chunk is exactly one
      // line of chunk bytes.
      line.resize(static_cast<size_t>(chunk) - 1, 'x');
      line += '\n';
      ok = send_chunk(fd, line);
    }
  } else {
    const long total = query_number(target, "bytes", 64L << 20);
    std::string piece(static_cast<size_t>(chunk), 'b');
    for (long sent = 0; ok && sent < total; sent += chunk) {
      // The last piece shrinks to the remainder. Example: a total of 40000 with chunks of 16384
      // sends 16384, 16384 and 7232.
      if (total - sent < chunk) piece.resize(static_cast<size_t>(total - sent));
      ok = send_chunk(fd, piece);
    }
  }
  // The terminating zero chunk goes out only if every earlier send succeeded.
  if (ok) send_all(fd, "0\r\n\r\n", 5);
  ::shutdown(fd, SHUT_WR);
  // After shutting down its write side, the server reads until the peer closes. The socket is
  // therefore closed with nothing unread, and the page sees a normal end of stream rather than a
  // reset.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

// Listens on loopback and keeps the kernel-chosen port in port once start succeeds.
struct ModelServer {
  int listen_fd = -1;
  uint16_t port = 0;
  bool start() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding with port 0 lets the kernel pick a free port, and getsockname reads it back.
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 64) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    port = ntohs(addr.sin_port);
    // The accept thread is detached and runs until accept fails. Each connection gets its own
    // detached thread, so a bulk run and a paced run could be served at once.
    std::thread([fd = listen_fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve_model, c).detach();
      }
    }).detach();
    return true;
  }
};

// ---- the page ----

constexpr const char* kDashboard = R"HTML(<!doctype html><title>local ai bench</title><script>
(async () => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vuroBench;
  if (!h) return;
  try {
    const shell = window.__vuroShell;
    if (!shell || !shell.localAi) throw new Error("the page script is missing");
    const P = __PARAMS__;
    const bulkUrl = P.base + "/v1/stream?mode=bulk&bytes=" + P.bytes + "&chunk=" + P.chunk;
    const pacedUrl = P.base + "/v1/stream?mode=paced&count=" + P.count + "&gap=" + P.gap + "&chunk=100";
    const open = (side, url) => side === "proxy" ? shell.localAi.fetch(url) : fetch(url, { cache: "no-store" });
    async function bulk(side) {
      const t0 = performance.now();
      const reader = (await open(side, bulkUrl)).body.getReader();
      let bytes = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        bytes += value.length;
      }
      const ms = performance.now() - t0;
      if (bytes !== P.bytes) throw new Error(side + " read " + bytes + " bytes of " + P.bytes);
      return { mbps: bytes / 1048576 / (ms / 1000) };
    }
    async function paced(side) {
      const reader = (await open(side, pacedUrl)).body.getReader();
      const dec = new TextDecoder();
      let carry = "";
      const lat = [];
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const now = performance.timeOrigin + performance.now();
        carry += dec.decode(value, { stream: true });
        for (let nl; (nl = carry.indexOf("\n")) >= 0; carry = carry.slice(nl + 1)) {
          lat.push(now - Number(carry.slice(0, 16)) / 1000);
        }
      }
      if (lat.length !== P.count) throw new Error(side + " read " + lat.length + " chunks of " + P.count);
      lat.sort((a, b) => a - b);
      return { median: lat[Math.floor(lat.length / 2)], p90: lat[Math.floor(lat.length * 0.9)] };
    }
    // Warm both paths once.
    await bulk("direct");
    await bulk("proxy");
    const rounds = [];
    for (let r = 0; r < P.rounds; r++) {
      const order = r % 2 === 0 ? ["direct", "proxy"] : ["proxy", "direct"];
      const round = { first: order[0] };
      for (const side of order) round[side] = { bulk: await bulk(side) };
      for (const side of order) round[side].paced = await paced(side);
      rounds.push(round);
    }
    await h.postMessage(JSON.stringify({ rounds, isolated: self.crossOriginIsolated === true }));
  } catch (e) {
    await h.postMessage(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  }
})();
</script>)HTML";

using Bench = vuro::bench::PageRun;

struct Spread {
  double median, low, high;
};
// Sorting makes front and back the smallest and largest round; median_of sorts its own copy again.
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {median_of(v), v.front(), v.back()};
}

// Prints one table row per round, then the medians and spreads, then two JUDGE lines for
// verdict.py. A page error is reported on stderr and leaves bench.status untouched.
void print_results(Bench& bench, const nlohmann::json& result) {
  if (result.contains("error")) {
    std::fprintf(stderr, "local_ai_bench: the page failed: %s\n", result["error"].get<std::string>().c_str());
    return;
  }
  std::vector<double> direct_mbps, proxy_mbps, ratio, direct_lat, proxy_lat, added;
  std::printf("round  first   direct MiB/s  proxy MiB/s  proxy/direct   direct ms/chunk  proxy ms/chunk  added ms\n");
  int i = 0;
  for (const auto& round : result["rounds"]) {
    const double d = round["direct"]["bulk"]["mbps"], p = round["proxy"]["bulk"]["mbps"];
    const double dl = round["direct"]["paced"]["median"], pl = round["proxy"]["paced"]["median"];
    direct_mbps.push_back(d);
    proxy_mbps.push_back(p);
    // The per-round ratio is what the throughput goal judges. Example: direct 2000 MiB/s and proxy
    // 1700 MiB/s give 0.85, which is above the 0.8 limit.
    ratio.push_back(p / d);
    direct_lat.push_back(dl);
    proxy_lat.push_back(pl);
    // Added latency is the proxy's median per-chunk time minus the direct one within the same
    // round; it is positive when the proxy is slower.
    added.push_back(pl - dl);
    std::printf("%5d  %-6s  %12.1f  %11.1f  %11.2fx  %15.3f  %14.3f  %8.3f\n", ++i,
                round["first"].get<std::string>().c_str(), d, p, p / d, dl, pl, pl - dl);
  }
  auto line = [](const char* label, const std::vector<double>& v, const char* unit) {
    Spread s = spread_of(v);
    std::printf("%-38s %9.3f%s (spread %.3f to %.3f)\n", label, s.median, unit, s.low, s.high);
  };
  // The isolated flag echoes the page's crossOriginIsolated, which decides whether
  // performance.now() had its fine step.
  std::printf("\nmedian of %zu rounds (WebKitGTK %u.%u.%u%s):\n", ratio.size(), webkit_get_major_version(),
              webkit_get_minor_version(), webkit_get_micro_version(),
              result.value("isolated", false) ? ", cross-origin isolated page" : "");
  line("direct throughput", direct_mbps, " MiB/s");
  line("proxy throughput", proxy_mbps, " MiB/s");
  line("proxy / direct throughput", ratio, "x");
  line("direct per-chunk latency", direct_lat, " ms");
  line("proxy per-chunk latency", proxy_lat, " ms");
  line("added per chunk by the proxy", added, " ms");
  // under = false means the figure must stay above 0.8.
  vuro::bench::judge("goal: at least 0.8x the direct throughput, proxy / direct per round", ratio, 0.8,
                     "a fixed limit", {.unit = "x", .under = false, .digits = 3});
  // Uses Goal's default " ms" unit and an under-the-limit goal.
  vuro::bench::judge("goal: under 1 ms added per chunk by the proxy, per round", added, 1.0, "a fixed limit",
                     {.digits = 3});
  bench.status = 0;
}

// Handles the page's vuroBench messages. It replies at once, then hands the text to take_results
// with print_results as the callback.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& bench = *static_cast<Bench*>(data);
  const std::string text = vuro::bench::message_text(message);
  vuro::bench::reply_with(reply, message, nullptr);
  vuro::bench::take_results(bench.finished, text, "local_ai_bench",
                            [&bench](const nlohmann::json& result) { print_results(bench, result); }, *bench.desktop);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are 6 rounds, 128 MiB of bulk answer in 16 KiB chunks, and 300 paced chunks 10 ms
  // apart.
  nlohmann::json params = {{"rounds", 6}, {"bytes", 128L << 20}, {"chunk", 16384}, {"count", 300}, {"gap", 10}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument as the value. atol makes a non-numeric value 0, and a flag with
    // nothing after it fails.
    auto number = [&](const char* key) {
      if (i + 1 >= argc) return false;
      params[key] = std::atol(argv[++i]);
      return true;
    };
    // An unknown flag or a missing value prints the usage and exits with 2.
    bool ok = (arg == "-r" && number("rounds")) || (arg == "--bytes" && number("bytes")) ||
              (arg == "--chunk" && number("chunk")) || (arg == "--count" && number("count")) ||
              (arg == "--gap" && number("gap"));
    if (!ok) {
      std::fprintf(stderr, "usage: local_ai_bench [-r ROUNDS] [--bytes N] [--chunk N] [--count N] [--gap MS]\n");
      return 2;
    }
  }

  ModelServer model;
  if (!model.start()) {
    std::perror("local_ai_bench: model server");
    return 1;
  }
  params["base"] = "http://127.0.0.1:" + std::to_string(model.port);

  std::string page = kDashboard;
  // 10 is the length of "__PARAMS__"; the params JSON replaces it and becomes the object literal P
  // in the page script.
  page.replace(page.find("__PARAMS__"), 10, params.dump());
  Bench bench;
  // The model server is started before this call, so its port is known both for the page's base
  // URL and for the settings.json the callback writes.
  return vuro::bench::run_page_bench("local_ai_bench", std::move(page), 600, bench, G_CALLBACK(on_message), &bench,
                                     [&](const fs::path& data_dir) {
                                       // The model server's port, as the user adds it in the settings.
                                       std::ofstream(data_dir / "settings.json")
                                           << R"({"localAiPorts":[)" << model.port << "]}";
                                     });
}
