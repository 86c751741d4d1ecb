// The loopback server over real sockets: libcurl for the rule table, raw
// sockets for keep-alive, pipelining, slow, stalled and half-closed peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "offline/server.hpp"
#include "offline_fixture.hpp"

namespace vuro::offline {
namespace {

namespace fs = std::filesystem;
using test::DeckContent;
using test::deck_id;
using test::OfflineFixture;

// What one libcurl request collected; status stays 0 unless libcurl reports a response code.
struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// libcurl write callback: it appends each chunk to the std::string given as write data, and
// returning the full byte count tells libcurl the chunk was taken, since any other count aborts
// the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, the status line and the blank end-of-head line
// included; lines without a colon are skipped, so only name/value pairs reach the map.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Lower-casing lets lookups such as "content-type" match whatever case the server sends; a
    // repeated header keeps only its last value, because the map entry is overwritten.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// The header the program's windows send with every request, as a header line.
std::string key_line(const std::string& key = run_secret()) { return std::string(kKeyHeader) + ": " + key; }

// How one request departs from libcurl's defaults; a default-constructed Send carries the default
// Host and the run's key.
struct Send {
  std::optional<std::string> host;  // the Host header ("" sends none); by default "127.0.0.1:PORT"
  std::optional<std::string> key = run_secret();  // the key header's value; nullopt sends none
  std::vector<std::string> more;    // more header lines
};

// Each helper builds a default Send with a single field changed.
Send with_host(std::string host) {
  Send s;
  s.host = std::move(host);
  return s;
}
Send with_key(std::optional<std::string> key) {
  Send s;
  s.key = std::move(key);
  return s;
}
// Everything default except that no key header is sent.
const Send kNoKey = with_key(std::nullopt);

// One request with libcurl.
HttpResult request(uint16_t port, const std::string& method, const std::string& target, const Send& send = {}) {
  // Any status, header or body the server returns ends up in r, so the error tests can inspect
  // refusals as well.
  HttpResult r;
  CURL* curl = curl_easy_init();
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // PATH_AS_IS keeps "../", "//" and other odd targets exactly as written, where libcurl would
  // otherwise squash dot segments; the traversal tests depend on it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // A proxy from the environment must never see or rewrite these loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // A server that hangs fails the request after 10 seconds instead of blocking the test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // POST sends a small JSON body; any other verb goes as a custom request, so the lower-case
    // "post" of the rule table is sent exactly as written.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{\"x\":1}");
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* headers = nullptr;
  // "Host:" with nothing after it tells libcurl to send no Host header at all; a value replaces
  // the default.
  if (send.host) headers = curl_slist_append(headers, send.host->empty() ? "Host:" : ("Host: " + *send.host).c_str());
  if (send.key) headers = curl_slist_append(headers, key_line(*send.key).c_str());
  for (const std::string& line : send.more) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(curl);
  // A transport error fails the test but the function still returns, with whatever status libcurl
  // recorded.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << target;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

// The upper-case SCRIPT tag checks that injection finds the tag whatever its case.
const std::string kIndex = "<html><head><title>t</title><SCRIPT src=\"app.js\"></script></head><body></body></html>";
// Written beside the deck but listed by no manifest; any answer containing it means the server
// read an unlisted file.
const std::string kSecret = "do not serve me";

// big.bin is 3 MiB, 3145728 bytes, so an answer spans many socket writes; "my file.txt" is only
// reachable through percent-decoding.
DeckContent talk_deck() {
  return {{"index.html", kIndex},
          {"assets/app.js", "console.log(1)"},
          {"my file.txt", "spaced"},
          {"sub/index.html", "<script>sub</script>"},
          {"big.bin", std::string(3 * 1024 * 1024, 'z')}};
}

class OfflineServerTest : public ::testing::Test {
 protected:
  // Saves version 1, plants two unlisted files (one inside the version's files folder, one in the
  // offline root), then starts the store's own server. own_host is the only Host value it accepts.
  void SetUp() override {
    f.save(deck_id(), "studio", "talk", 1, talk_deck());
    // Files beside the deck that no manifest lists.
    const fs::path files = f.deck_dir(deck_id()) / "v1" / "files";
    ASSERT_TRUE(os::write_file_atomic(files / "secret.txt", kSecret).ok());
    ASSERT_TRUE(os::write_file_atomic(f.dir / "offline" / "x.txt", kSecret).ok());
    // A null callback means nothing is told when the server starts; the result is its port.
    auto started = f.store->ensure_server(nullptr);
    ASSERT_TRUE(started.ok()) << started.message();
    port = *started;
    own_host = "127.0.0.1:" + std::to_string(port);
  }

  // Sends the default Host and the run's key, as the program's windows would.
  HttpResult get(const std::string& target) { return request(port, "GET", target); }

  OfflineFixture f;
  uint16_t port = 0;
  std::string own_host;
};

// The exact body every index-page answer for the fixture deck must have.
std::string with_script(const std::string& html) {
  return inject_script(html, vuro_script(deck_id()));
}

TEST(OfflineServerAnswers, ConfigurationScriptAndWhereItGoes) {
  EXPECT_EQ(vuro_script("dabcdefghijk2"),
            "<script>window.__OMBRI_VURO__={\"api\":\"/__offline/api\",\"badge\":false,\"room\":\"dabcdefghijk2\"};"
            "window.__OMBRI_VURO_OFFLINE__=true</script>");
  // Both finds give the same position only if the first "<" after the opening tag is the one in
  // "</script>", so the "<x>" room id was escaped inside the JSON.
  EXPECT_EQ(vuro_script("<x>").find('<', 1), vuro_script("<x>").find("</script>"));  // no raw "<" in the JSON
  const std::string s = "<S>";
  // The script goes before the first script in the head; with no script there, before the closing
  // head tag, in any case.
  EXPECT_EQ(inject_script("<head><SCRIPT>a</SCRIPT></head>", s), "<head><S><SCRIPT>a</SCRIPT></head>");
  EXPECT_EQ(inject_script("<head><title>x</title></HEAD><body></body>", s),
            "<head><title>x</title><S></HEAD><body></body>");
  // With no script in the head, it goes before the first script in the body; with no head or
  // script at all, at the very front.
  EXPECT_EQ(inject_script("<head></head><body><script>", s), "<head></head><body><S><script>");
  EXPECT_EQ(inject_script("<p>fragment</p>", s), "<S><p>fragment</p>");
  // A byte that is not valid UTF-8 comes back replaced rather than passed through.
  EXPECT_EQ(inject_script("<p>\xff</p>", s), "<S><p>\xef\xbf\xbd</p>");
}

// Every answer the server gives, checked as status, body, content type and three fixed headers.
TEST_F(OfflineServerTest, RuleTable) {
  const std::string index = with_script(kIndex);
  struct Case {
    std::string method, target;
    long status;
    std::string body;  // expected body
    std::string type;  // expected Content-Type ("" none)
  };
  const std::string nf = R"({"error":"not found"})";
  // A trailing slash is optional and the query is ignored. Unlisted slides/3, about.html and
  // data.geojson get the index page, while unlisted logo.png gets 404. Types come from the
  // manifest, where the fixture's helper gives every file text/plain. Under the API, POST of any
  // case gets 204, only the exact presenter path answers, other API paths get 503, and writes to
  // deck paths get 405.
  const std::vector<Case> cases = {
      {"GET", "/@studio/talk/", 200, index, "text/plain"},
      {"GET", "/@studio/talk", 200, index, "text/plain"},
      {"GET", "/@studio/talk/assets/app.js?v=3", 200, "console.log(1)", "text/plain"},
      {"GET", "/@studio/talk/my%20file.txt", 200, "spaced", "text/plain"},
      {"GET", "/@studio/talk/sub/index.html", 200, "<script>sub</script>", "text/plain"},
      {"GET", "/@studio/talk/slides/3", 200, index, "text/plain"},
      {"GET", "/@studio/talk/about.html", 200, index, "text/plain"},
      {"GET", "/@studio/talk/data.geojson", 200, index, "text/plain"},
      {"GET", "/@studio/talk/logo.png", 404, nf, "application/json"},
      {"GET", "/@studio", 404, nf, "application/json"},
      {"GET", "/elsewhere", 404, nf, "application/json"},
      {"GET", "/@studio/talk/%FF", 400, R"({"error":"bad path"})", "application/json"},
      {"GET", "/@studio/other/", 404, R"({"error":"not saved"})", "application/json"},
      {"POST", "/__offline/api/anything", 204, "", ""},
      {"post", "/__offline/api/x", 204, "", ""},
      {"GET", "/__offline/api/decks/x/presenter", 200, R"({"required":false,"ok":true})", "application/json"},
      {"PUT", "/__offline/api/decks/x/presenter", 200, R"({"required":false,"ok":true})", "application/json"},
      {"GET", "/__offline/api/decks/x/presenter/", 503, R"({"error":"offline"})", "application/json"},
      {"GET", "/__offline/api/decks", 503, R"({"error":"offline"})", "application/json"},
      {"GET", "/__offline/api", 404, nf, "application/json"},
      {"PUT", "/@studio/talk/", 405, "", ""},
      {"POST", "/@studio/talk/", 405, "", ""},
      {"DELETE", "/@studio/talk/a.js", 405, "", ""},
  };
  // Success and error answers alike must carry the three headers checked last.
  for (const Case& c : cases) {
    HttpResult r = request(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // An absent Content-Type is compared as "", so a map lookup cannot insert a spurious empty
    // entry.
    EXPECT_EQ(r.headers.count("content-type") ? r.headers["content-type"] : "", c.type) << c.target;
    EXPECT_EQ(r.headers["cache-control"], "no-cache") << c.target;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.target;
    EXPECT_EQ(r.headers["cross-origin-resource-policy"], "same-origin") << c.target;
  }
}

TEST_F(OfflineServerTest, AnyOtherHostIsTurnedAway) {
  const std::string port_text = std::to_string(port);
  for (std::string host : {"[::1]:" + port_text, std::string("127.0.0.1"), std::string(""), "localhost:" + port_text,
                           "127.0.0.1:" + port_text + "0", "evil.example:" + port_text}) {
    HttpResult r = request(port, "GET", "/@studio/talk/", with_host(host));
    EXPECT_EQ(r.status, 421) << host;
    EXPECT_EQ(r.body, R"({"error":"wrong host"})") << host;
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
  }
  // The API is guarded by the Host check too, not only the deck pages.
  EXPECT_EQ(request(port, "POST", "/__offline/api/x", with_host("rebound.example")).status, 421);
}

// The HEAD answer must match the GET answer's head so a client can trust its length.
TEST_F(OfflineServerTest, HeadAnswersLikeGetWithoutABody) {
  HttpResult got = get("/@studio/talk/");
  HttpResult head = request(port, "HEAD", "/@studio/talk/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The length is that of the page with the script injected, not the stored file.
  EXPECT_EQ(head.headers["content-length"], std::to_string(got.body.size()));
  EXPECT_EQ(head.headers["content-type"], got.headers["content-type"]);
  EXPECT_EQ(request(port, "HEAD", "/@studio/talk/logo.png").status, 404);
}

// Encoded dots, backslashes, slashes, NUL, overlong dots, a device name and climbs into the
// version and metadata folders; none may reach a file outside the manifest.
TEST_F(OfflineServerTest, NeverReadsAFileTheManifestDoesNotList) {
  for (const char* target : {"/@studio/talk/secret.txt", "/@studio/talk/../x.txt", "/@studio/talk/../../x.txt",
                             "/@studio/talk/%2E%2E/x.txt", "/@studio/talk/%2e%2e/%2e%2e/x.txt",
                             "/@studio/talk/..%5Cx.txt", "/@studio/talk/%2Fetc%2Fpasswd",
                             "/@studio/talk//etc/passwd", "/@studio/talk/%00secret.txt",
                             "/@studio/talk/%C0%AE%C0%AE/x.txt", "/@studio/talk/con.txt", "/@studio/talk/../meta.json",
                             "/@studio/talk/../v1/files/secret.txt", "/@studio/..%2F..%2Fx.txt/"}) {
    HttpResult r = get(target);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << target;
    EXPECT_EQ(r.body.find("\"savedAt\""), std::string::npos) << target;
    // A "savedAt" key in the body would mean the deck's stored metadata leaked; the index-page
    // fallback is allowed, since it is what unlisted routes get.
    EXPECT_TRUE(r.status == 404 || r.status == 400 || r.body == with_script(kIndex)) << target << " " << r.status;
  }
  // The overlong form is refused as a bad path, not merely left unfound.
  EXPECT_EQ(get("/@studio/talk/%C0%AE%C0%AE/x.txt").status, 400);
  // The literal "../x" is answered like any unlisted route, with the index page, and never
  // resolved to x.txt beside the decks.
  EXPECT_EQ(get("/@studio/talk/../x").body, with_script(kIndex));
}

// The manifest still lists the file, so its absence from disk is a plain-text 404 with no content
// type, distinct from the JSON "not found".
TEST_F(OfflineServerTest, ListedFileGoneFromDiskIsMissing) {
  fs::remove(f.deck_dir(deck_id()) / "v1" / "files" / "assets" / "app.js");
  HttpResult r = get("/@studio/talk/assets/app.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  EXPECT_EQ(get("/@studio/talk/").status, 200);  // the next request is unaffected
}

// The server looks the deck up on every request, so a removal takes effect at once, without a
// restart.
TEST_F(OfflineServerTest, FollowsTheIndexAfterARemoval) {
  EXPECT_EQ(get("/@studio/talk/").status, 200);
  ASSERT_TRUE(f.store->remove(deck_id()).ok());
  EXPECT_EQ(get("/@studio/talk/").body, R"({"error":"not saved"})");
}

// ---- raw sockets ----

int connect_to(uint16_t port) {
  // A blocking IPv4 loopback socket; the 10-second receive timeout makes a read from a silent
  // server return an error instead of hanging.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a write to a socket the server closed into an error instead of a SIGPIPE;
  // the ASSERT ends only this helper, not the test.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads one response with a Content-Length body; "" when the peer closed first.
std::string read_response(int fd, std::string& buffer) {
  // Parses what is buffered first, then reads more, so pipelined answers that arrived together
  // come out one per call.
  for (;;) {
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      auto at = buffer.find("Content-Length: ");
      // Content-Length is matched case-sensitively and only inside the head; without it the body
      // counts as empty. A HEAD answer, whose length describes a body never sent, would therefore
      // wait here for bytes that never come.
      if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16));
      // For example, a head ending at offset 100 with length 14 needs 118 buffered bytes; anything
      // beyond stays in buffer for the next call.
      if (buffer.size() >= end + 4 + length) {
        std::string response = buffer.substr(0, end + 4 + length);
        buffer.erase(0, end + 4 + length);
        return response;
      }
    }
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // An orderly close, a reset or the receive timeout all give "".
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// One complete keyed GET with CRLF line ends, ready to pipeline.
std::string get_line(const std::string& host, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + key_line() + "\r\n\r\n";
}

TEST_F(OfflineServerTest, ServesABrowsersKeepAliveConnectionsAtOnceDespiteStalledPeers) {
  // A peer that sends half a request and stops, and one that asks for a big
  // file and does not read it, must not hold up anyone else.
  int stalled = connect_to(port);
  // The head stops in the middle of a header name and is never finished.
  send_all(stalled, "GET /@studio/talk/ HTTP/1.1\r\nHo");
  int slow = connect_to(port);
  // Two 3 MiB answers are asked for and not read until the end, so the server's sends to it soon
  // block.
  send_all(slow, get_line(own_host, "/@studio/talk/big.bin") + get_line(own_host, "/@studio/talk/big.bin"));

  std::vector<int> fds;
  // Six keep-alive connections, like a browser's pool, each asking five times in turn.
  for (int i = 0; i < 6; ++i) fds.push_back(connect_to(port));
  std::vector<std::string> buffers(fds.size());
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 5; ++round) {
    for (int fd : fds) send_all(fd, get_line(own_host, "/@studio/talk/assets/app.js"));
    for (size_t i = 0; i < fds.size(); ++i) {
      std::string response = read_response(fds[i], buffers[i]);
      ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
      EXPECT_TRUE(response.ends_with("console.log(1)"));
    }
  }
  // All 30 small answers must arrive within five seconds despite the two stuck peers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The slow reader still gets both whole answers.
  std::string buffer;
  for (int i = 0; i < 2; ++i) {
    std::string big = read_response(slow, buffer);
    // The tail and the exact length show each big answer arrived whole after waiting unread.
    EXPECT_TRUE(big.ends_with(std::string(1000, 'z')));
    EXPECT_NE(big.find("Content-Length: 3145728\r\n"), std::string::npos);
  }
  for (int fd : fds) ::close(fd);
  ::close(stalled);
  ::close(slow);
}

TEST_F(OfflineServerTest, PipelinedRequestsAndBodiesOnOneConnection) {
  int fd = connect_to(port);
  std::string body = "{\"x\":1}";
  // One write carries a POST with its body, a GET and a HEAD marked Connection: close, so the
  // server must split them by the declared body length.
  send_all(fd, "POST /__offline/api/rooms HTTP/1.1\r\nHost: " + own_host + "\r\n" + key_line() +
                   "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body + get_line(own_host, "/@studio/talk/assets/app.js") +
                   "HEAD /@studio/talk/assets/app.js HTTP/1.1\r\nHost: " + own_host +
                   "\r\n" + key_line() + "\r\nConnection: close\r\n\r\n");
  std::string buffer;
  std::string first = read_response(fd, buffer);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 204 No Content\r\n")) << first;
  // A 204 carries no Content-Length, which read_response correctly treats as head only.
  EXPECT_EQ(first.find("Content-Length"), std::string::npos);
  std::string second = read_response(fd, buffer);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_TRUE(second.ends_with("console.log(1)"));
  // The HEAD answer carries the length but no body, then the server closes.
  char rest[4096];
  // The tail starts with whatever read_response had buffered beyond the second answer.
  std::string tail = buffer;
  // The loop ends only when the server closes; otherwise the 10-second receive timeout stops it.
  for (ssize_t n; (n = ::recv(fd, rest, sizeof rest, 0)) > 0;) tail.append(rest, static_cast<size_t>(n));
  EXPECT_TRUE(tail.starts_with("HTTP/1.1 200 OK\r\n")) << tail;
  EXPECT_NE(tail.find("Content-Length: 14\r\n"), std::string::npos);
  // Ending on the blank line proves the HEAD answer sent no body bytes.
  EXPECT_TRUE(tail.ends_with("Connection: close\r\n\r\n")) << tail;
  ::close(fd);
}

TEST_F(OfflineServerTest, MalformedRequestsAreAnsweredAndClosed) {
  // No method or target, HTTP/2.0, a non-numeric Content-Length, and a head over 70000 bytes with
  // no end. Each gets a 4xx, or a 505 for the version, and the connection is closed.
  for (const std::string& bad : {std::string("NONSENSE\r\n\r\n"), std::string("GET / HTTP/2.0\r\n\r\n"),
                                 "GET / HTTP/1.1\r\nHost: " + own_host + "\r\nContent-Length: x\r\n\r\n",
                                 "GET / HTTP/1.1\r\n" + std::string(70000, 'a')}) {
    int fd = connect_to(port);
    send_all(fd, bad);
    std::string buffer;
    std::string r = read_response(fd, buffer);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 4") || r.starts_with("HTTP/1.1 505")) << r.substr(0, 40);
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    ::close(fd);
  }
}

// ---- only the program's own windows ----

TEST(OfflineServerKey, OneSecretForTheWholeRun) {
  // The key every keyed request in these tests carries.
  const std::string& secret = run_secret();
  // 64 lower-case hex characters, and the same string on every call.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(run_secret(), secret);
}

// Refusal comes before routing: even unknown paths and the presenter API get 403 without the key.
TEST_F(OfflineServerTest, OnlyRequestsCarryingTheRunsKeyAreServed) {
  // Without the key (another local user's curl, a page of any origin, any
  // other local server's visitor): refused, whatever is asked.
  for (const char* target : {"/@studio/talk/", "/@studio/talk/assets/app.js", "/@studio/talk/big.bin",
                             "/__offline/api/decks/x/presenter", "/elsewhere"}) {
    for (const char* method : {"GET", "HEAD"}) {
      HttpResult r = request(port, method, target, kNoKey);
      EXPECT_EQ(r.status, 403) << method << " " << target;
      // A HEAD refusal carries no body.
      EXPECT_EQ(r.body, method == std::string("GET") ? R"({"error":"forbidden"})" : "") << target;
      EXPECT_EQ(r.headers["cross-origin-resource-policy"], "same-origin") << target;
    }
  }
  EXPECT_EQ(request(port, "POST", "/__offline/api/x", kNoKey).status, 403);

  // A key that is not the run's, or the run's sent twice: refused.
  const std::string& key = run_secret();
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // All zeros of the right length, one character short, one too many, empty and upper case are all
  // refused, so the comparison is exact and case-sensitive.
  for (const std::string& bad : {std::string(key.size(), '0'), key.substr(1), key + "0", std::string(), upper}) {
    EXPECT_EQ(request(port, "GET", "/@studio/talk/", with_key(bad)).status, 403) << bad;
  }
  // The default key header plus a second copy: a duplicate is refused even when both copies match.
  Send twice;
  twice.more = {key_line()};
  EXPECT_EQ(request(port, "GET", "/@studio/talk/", twice).status, 403);

  // The secret in the address or in a cookie, as earlier versions gave it out, opens nothing.
  Send cookie = kNoKey;
  // The cookie is named after the port and carries the real secret, yet no key header is sent.
  cookie.more = {"Cookie: vuro-offline-" + std::to_string(port) + "=" + key};
  EXPECT_EQ(request(port, "GET", "/@studio/talk/", cookie).status, 403);
  EXPECT_EQ(request(port, "GET", "/@studio/talk/?vuro-key=" + key, kNoKey).status, 403);

  // A service worker's script is not served even with the key: the worker would
  // see the key in the requests it intercepts.
  Send worker;
  // Browsers send this header when fetching a service worker's script.
  worker.more = {"Service-Worker: script"};
  EXPECT_EQ(request(port, "GET", "/@studio/talk/assets/app.js", worker).status, 403);

  // The key: served, with the resource policy, and nothing to keep.
  HttpResult file = get("/@studio/talk/assets/app.js");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "console.log(1)");
  EXPECT_EQ(file.headers["cross-origin-resource-policy"], "same-origin");
  // A served answer sets no cookie, so the browser keeps nothing that could open later requests.
  EXPECT_EQ(file.headers.count("set-cookie"), 0u);
}

// Raw sockets are used so the targets reach the server exactly as written, with and without the
// key.
TEST_F(OfflineServerTest, NoAnswerSendsThePageElsewhere) {
  // Browsers read "/\host" and "//host" in a Location header as another host.
  const std::string query = "?vuro-key=" + run_secret();
  // Backslash and double-slash targets, an encoded backslash, the same with the key in the query,
  // and real deck paths carrying the key in the query.
  for (const std::string& target : {std::string("/\\evil.example/x"), std::string("//evil.example/x"),
                                    std::string("/%5Cevil.example"), std::string("/\\evil.example/x") + query,
                                    "//evil.example/x" + query, "/%5Cevil.example" + query,
                                    "/@studio/talk/" + query, "/@studio/talk/presenter?a=1&" + query.substr(1)}) {
    for (bool keyed : {true, false}) {
      int fd = connect_to(port);
      send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: " + own_host + "\r\n" + (keyed ? key_line() + "\r\n" : "") +
                       "Connection: close\r\n\r\n");
      std::string buffer;
      const std::string answer = read_response(fd, buffer);
      ::close(fd);
      // The head up to and including the last header line's CRLF, so every header line starts
      // after a "\n".
      const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
      ASSERT_TRUE(head.starts_with("HTTP/1.1 ")) << target;
      // Index 9 is the status code's first digit after "HTTP/1.1 ", so no 3xx answer is given.
      EXPECT_NE(head[9], '3') << target << "\n" << head;
      EXPECT_EQ(head.find("\nLocation:"), std::string::npos) << target << "\n" << head;
      EXPECT_EQ(head.find("\nSet-Cookie:"), std::string::npos) << target << "\n" << head;
    }
  }
}

// The index page is rebuilt when a newer version is committed under the same handle and slug.
TEST_F(OfflineServerTest, TheIndexPageFollowsANewVersion) {
  EXPECT_EQ(get("/@studio/talk/").body, with_script(kIndex));
  // Version 2 is saved while the server runs; the next request must see it.
  f.save(deck_id(), "studio", "talk", 2, {{"index.html", "<p>two</p>"}});
  EXPECT_EQ(get("/@studio/talk/").body, with_script("<p>two</p>"));
  // Fallback routes follow the new index page as well.
  EXPECT_EQ(get("/@studio/talk/slides/2").body, with_script("<p>two</p>"));
}

// ---- peers that stall, stop reading or end lines oddly ----

double cpu_seconds() {
  // CPU time of the whole process, every thread included, so the server's threads are counted.
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t resident_bytes() {
  // The second field of /proc/self/statm is resident pages; multiplied by the page size it gives
  // bytes.
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// For example, 1500 ms becomes 1 second and 500000 microseconds.
void receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Whether the server closed fd (reading what it sent before) within timeout.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  // Drains whatever was sent; 0 is an orderly close, while EAGAIN or EWOULDBLOCK means the timeout
  // passed with the connection still open.
  receive_timeout(fd, timeout);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset is closed too
  }
}

// Whether the server already closed fd, without waiting.
bool closed_now(int fd) {
  // MSG_DONTWAIT never blocks: no data yet shows as EAGAIN, meaning still open.
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

TEST_F(OfflineServerTest, APeerThatShutItsSideAndStopsReadingCostsNoCpu) {
  // As many as the server has threads: each asks for a big file twice, shuts
  // its writing side and reads nothing.
  std::vector<int> half_closed;
  // Each asks for two 3 MiB answers, shuts its write side and reads nothing.
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(port);
    send_all(fd, get_line(own_host, "/@studio/talk/big.bin") + get_line(own_host, "/@studio/talk/big.bin"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    half_closed.push_back(fd);
  }
  for (int fd : half_closed) {
    char c;
    // MSG_PEEK waits for the first byte, up to the 10-second timeout, without taking it from the
    // socket.
    ASSERT_EQ(::recv(fd, &c, 1, MSG_PEEK), 1);  // its answer has begun
  }
  // The server gets 200 ms to fill the socket buffers before the measured second starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = cpu_seconds() - before;
  // A thread spinning on the connection would use the whole second.
  EXPECT_LT(used, 0.25) << "CPU seconds the process used in one second";
  // Everyone else is served meanwhile.
  EXPECT_EQ(get("/@studio/talk/assets/app.js").body, "console.log(1)");
  // A reader that comes back gets both whole answers, then the end.
  std::string buffer;
  for (int i = 0; i < 2; ++i) {
    // The first peer now reads: both 3 MiB answers arrive whole despite the long pause.
    std::string big = read_response(half_closed[0], buffer);
    EXPECT_NE(big.find("Content-Length: 3145728\r\n"), std::string::npos);
    EXPECT_TRUE(big.ends_with(std::string(1000, 'z')));
  }
  // With both answers sent and the peer's write side shut, the server ends the connection.
  EXPECT_TRUE(closed_within(half_closed[0], std::chrono::seconds(5)));
  for (int fd : half_closed) ::close(fd);
}

// Varied cut points make the server meet a reset socket in the middle of sending.
TEST_F(OfflineServerTest, APeerThatGoesAwayMidAnswerDoesNotEndTheProcess) {
  // Shut its side, take part of the answer, then close: the server, still
  // sending, meets a reset socket (EPIPE, a SIGPIPE for this whole process if
  // the sending thread let it through).
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    send_all(fd, get_line(own_host, "/@studio/talk/big.bin") + get_line(own_host, "/@studio/talk/big.bin"));
    ::shutdown(fd, SHUT_WR);
    char buffer[65536];
    // At least (i % 8) x 65536 + 1 bytes are read before closing: 1 when i is 0, and 196609 when i
    // is 3, so the close lands at varied points of the answer.
    for (size_t got = 0; got < static_cast<size_t>(i % 8) * 65536 + 1;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // The process survived and still serves.
  EXPECT_EQ(get("/@studio/talk/assets/app.js").body, "console.log(1)");
}

// Bare line feeds are accepted as line ends, and answers still use CRLF.
TEST_F(OfflineServerTest, RequestsWhoseLinesEndInABareLineFeedAreAnswered) {
  int fd = connect_to(port);
  receive_timeout(fd, std::chrono::seconds(3));
  send_all(fd, "GET /@studio/talk/assets/app.js HTTP/1.1\nHost: " + own_host + "\n" + key_line() + "\n\n");
  std::string buffer;
  std::string r = read_response(fd, buffer);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_TRUE(r.ends_with("console.log(1)")) << r;
  // Line ends mixed on one kept-alive connection.
  send_all(fd, "GET /@studio/talk/my%20file.txt HTTP/1.1\r\nHost: " + own_host + "\n" + key_line() +
                   "\r\n\r\n\nGET /@studio/talk/assets/app.js HTTP/1.1\nHost: " + own_host + "\r\n" + key_line() +
                   "\n\r\n");
  // The first request mixes both line ends, and a stray "\n" before the second request line must
  // be skipped, not parsed as a request.
  r = read_response(fd, buffer);
  // Ending after CRLF CRLF shows the answer uses CRLF, whatever the request used.
  EXPECT_TRUE(r.ends_with("\r\n\r\nspaced")) << r;
  r = read_response(fd, buffer);
  EXPECT_TRUE(r.ends_with("\r\n\r\nconsole.log(1)")) << r;
  ::close(fd);
  // A bare CR is refused, not waited on.
  fd = connect_to(port);
  receive_timeout(fd, std::chrono::seconds(3));
  // A bare CR inside the head is a 400, sent at once without waiting for more bytes.
  send_all(fd, "GET /@studio/talk/ HTTP/1.1\rHost: " + own_host + "\r\n\r\n");
  buffer.clear();
  r = read_response(fd, buffer);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r;
  ::close(fd);
}

// Eviction keeps the server usable when its connection cap is full of stalled peers.
TEST_F(OfflineServerTest, NewClientsAreServedWhileOverAThousandOthersStall) {
  // Both ends live in this process: over 2,100 descriptors.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Both ends of 1100 connections, plus the test's own, need about 2200 descriptors; the test is
  // skipped if the hard limit cannot reach 2600.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2600) {
    GTEST_SKIP() << "open files limited to " << files.rlim_max;
  }
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2600);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // The program's own settings. Half the stalled peers never send a byte, half
  // send part of a head and stop.
  std::vector<int> stalled;
  // Odd-numbered peers send half a head, even-numbered ones nothing.
  for (int i = 0; i < 1100; ++i) {
    int fd = connect_to(port);
    if (i % 2 == 1) send_all(fd, "GET /@studio/talk/ HTTP/1.1\r\nHo");
    stalled.push_back(fd);
  }
  // A new client (the deck window, say) is still answered.
  for (int i = 0; i < 3; ++i) {
    HttpResult r = get("/@studio/talk/assets/app.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "console.log(1)");
  }
  // The stalled peers that came first made room.
  size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    closed = 0;
    for (int fd : stalled) closed += closed_now(fd) ? 1 : 0;
    // The expected count assumes a cap of 1024 connections: 1100 stalled plus one new client
    // exceed it by 77, so at least 77 stalled ones must be closed.
    if (closed >= 1100 + 1 - 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(closed, 1100u + 1 - 1024);
  // Eviction takes the oldest first, so the newest stalled peer is left open.
  EXPECT_FALSE(closed_now(stalled.back()));  // the latest are still open
  for (int fd : stalled) ::close(fd);
}

// A separate server on any free port, finding decks through the fixture's store; the lambda
// captures f by reference, so f must outlive the server. It returns null after failing the test.
std::unique_ptr<OfflineServer> start_server(OfflineFixture& f, ServerOptions options, unsigned threads = 2) {
  auto started = OfflineServer::start(
      0, threads, [&f](std::string_view handle, std::string_view slug) { return f.store->find_vuro(handle, slug); },
      options);
  EXPECT_TRUE(started.ok()) << started.message();
  return started.ok() ? std::move(*started) : nullptr;
}

TEST_F(OfflineServerTest, ConnectionsMovedToAnotherThreadMidPipelineKeepTheirAnswers) {
  // The connections are read one after the other, so the last waits, unread, for
  // all the others: however slow the machine, neither the server's idle deadline
  // nor a read's may end it. A server of its own, with the store's threads.
  ServerOptions patient;
  // A 24-hour idle deadline keeps a connection that waits its turn from being closed.
  patient.idle_timeout = std::chrono::hours(24);
  auto server = start_server(f, patient, 4);
  ASSERT_TRUE(server);
  port = server->port();
  own_host = "127.0.0.1:" + std::to_string(port);
  // Eight connections land four to a thread; asking for large files moves some
  // to idle threads between answers, with requests still pipelined behind. The
  // third large answer's head rides with its first bytes, the first two do not.
  const std::string big = get_line(own_host, "/@studio/talk/big.bin");
  const std::string small = get_line(own_host, "/@studio/talk/assets/app.js");
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(connect_to(port));
    // An hour's receive timeout for the same reason on the client side.
    receive_timeout(fds.back(), std::chrono::hours(1));
  }
  // Every connection's five requests are sent before any answer is read.
  for (int fd : fds) send_all(fd, big + small + big + small + big);
  for (int fd : fds) {
    std::string buffer;
    for (int i = 0; i < 5; ++i) {
      std::string response = read_response(fd, buffer);
      ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response.substr(0, 200);
      // Even-numbered answers are the big file; its body must be exactly 3145728 bytes.
      if (i % 2 == 0) {
        EXPECT_NE(response.find("Content-Length: 3145728\r\n"), std::string::npos);
        EXPECT_EQ(response.size() - (response.find("\r\n\r\n") + 4), 3145728u);
      } else {
        EXPECT_TRUE(response.ends_with("\r\n\r\nconsole.log(1)"));
      }
    }
    // Still served, on whichever thread it is now.
    send_all(fd, small);
    EXPECT_TRUE(read_response(fd, buffer).ends_with("console.log(1)"));
    // An empty buffer means nothing extra or repeated came after the last answer.
    EXPECT_TRUE(buffer.empty());
    ::close(fd);
  }
}

TEST(OfflineServerDeadlines, SlowHeadsAndIdleConnectionsAreClosedBusyOnesAreNot) {
  using namespace std::chrono_literals;
  OfflineFixture f;
  f.save(deck_id(), "studio", "talk", 1, talk_deck());
  ServerOptions options;
  // The whole head must arrive within 300 ms, and an open connection may sit idle for 800 ms.
  options.header_timeout = 300ms;
  options.idle_timeout = 800ms;
  auto server = start_server(f, options);
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  const auto started = std::chrono::steady_clock::now();
  int silent = connect_to(port);
  int partial = connect_to(port);
  send_all(partial, "GET /@studio/talk/ HTTP/1.1\r\nHo");
  // One byte every 50 ms keeps it sending, yet its head never ends.
  int trickle = connect_to(port);
  // The head is over 240 bytes, about 12 seconds at one byte per 50 ms, so the thread ends only
  // when a send fails; its return is the time at which that happened.
  std::future<std::chrono::steady_clock::duration> trickled = std::async(std::launch::async, [trickle, started] {
    const std::string head = "GET /@studio/talk/ HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    for (char c : head) {
      if (::send(trickle, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
    return std::chrono::steady_clock::now() - started;
  });
  // A busy connection: a request every 200 ms for longer than both durations.
  int busy = connect_to(port);
  std::string buffer;
  // Eight requests 200 ms apart span about 1.6 seconds, past both deadlines, but with no gap near
  // 800 ms, so the connection must stay open.
  for (int i = 0; i < 8; ++i) {
    send_all(busy, get_line(host, "/@studio/talk/assets/app.js"));
    std::string r = read_response(busy, buffer);
    EXPECT_TRUE(r.ends_with("console.log(1)")) << "request " << i << ": " << r;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(closed_within(silent, 5s));
  EXPECT_TRUE(closed_within(partial, 5s));
  EXPECT_LT(trickled.get(), 5s) << "the trickling head was never cut off";
  // Once the busy connection falls idle, it is closed too.
  EXPECT_TRUE(closed_within(busy, 5s));
  for (int fd : {silent, partial, trickle, busy}) ::close(fd);
}

TEST(OfflineServerDeadlines, AtTheCapTheLeastRecentlyUsefulConnectionMakesRoom) {
  OfflineFixture f;
  f.save(deck_id(), "studio", "talk", 1, talk_deck());
  ServerOptions options;
  options.max_connections = 8;
  auto server = start_server(f, options);
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<int> stalled;
  // Forty idle connections against a cap of 8.
  for (int i = 0; i < 40; ++i) stalled.push_back(connect_to(port));
  for (int round = 0; round < 3; ++round) {
    int fd = connect_to(port);
    std::string buffer;
    send_all(fd, get_line(host, "/@studio/talk/assets/app.js"));
    EXPECT_TRUE(read_response(fd, buffer).ends_with("console.log(1)")) << round;
    ::close(fd);
  }
  size_t open = 0;
  for (int fd : stalled) open += closed_now(fd) ? 0 : 1;
  // The new clients were answered, and at most 8 of the stalled peers are still open.
  EXPECT_LE(open, 8u);
  for (int fd : stalled) ::close(fd);
}

TEST(OfflineServerMemory, ClientsThatDoNotReadShareOneCopyOfTheIndexPage) {
  OfflineFixture f;
  // An index page of over 8 MiB, so forty private copies would be plain in the resident size.
  const std::string big = "<html><head><title>big</title></head><body>" + std::string(8u << 20, 'x') + "</body></html>";
  f.save(deck_id(), "studio", "big", 1, {{"index.html", big}});
  auto server = start_server(f, {}, 4);
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // Resident memory before the clients, to compare against once their answers have begun.
  const size_t before = resident_bytes();
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(port);
    send_all(fd, get_line(host, "/@studio/big/"));
    fds.push_back(fd);
  }
  for (int fd : fds) {
    char c;
    ASSERT_EQ(::recv(fd, &c, 1, MSG_PEEK), 1);  // its answer has begun
  }
  const size_t after = resident_bytes();
  const size_t grown = after > before ? after - before : 0;
  // A copy each would be 40 x 8 MiB.
  EXPECT_LT(grown, size_t{64} << 20) << "40 clients that do not read took " << (grown >> 20) << " MiB";
  // The page with the script injected was built once and shared by all forty answers.
  EXPECT_EQ(server->cache().pages_built(), 1u);
  // Each still gets the whole page.
  std::string buffer;
  std::string r = read_response(fds[0], buffer);
  // A client that finally reads still gets the whole injected page.
  EXPECT_TRUE(r.ends_with("\r\n\r\n" + with_script(big)));
  for (int fd : fds) ::close(fd);
}

TEST(OfflineServerMemory, FilesKeptOpenAreClosedOnceTheDeckIsRemoved) {
  OfflineFixture f;
  f.save(deck_id(), "studio", "talk", 1, talk_deck());
  auto server = start_server(f, {});
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request(port, "GET", "/@studio/talk/big.bin").body.size(), 3u * 1024 * 1024);
    EXPECT_EQ(request(port, "GET", "/@studio/talk/assets/app.js").body, "console.log(1)");
  }
  // After six answers of two files, the cache still holds one open descriptor.
  EXPECT_EQ(server->cache().open_files(), 1u);  // one for every answer of it
  ASSERT_TRUE(f.store->remove(deck_id()).ok());
  // Its disk space is given back: nothing holds the removed file open for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to five seconds, in 20 ms steps, for the cache to let the descriptor go.
  while (server->cache().open_files() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server->cache().open_files(), 0u);
  // Once the deck is removed, its file is no longer served.
  EXPECT_EQ(request(port, "GET", "/@studio/talk/big.bin").status, 404);
}

TEST(OfflineServerStart, FallsBackToAnyFreePortWhenTheFirstChoiceIsTaken) {
  OfflineFixture first;
  auto a = first.store->ensure_server(nullptr);
  ASSERT_TRUE(a.ok());
  StoreOptions options;
  // The second store prefers the port the first already holds.
  options.preferred_port = *a;  // taken
  OfflineFixture second(options);
  int started = 0;
  testing::internal::CaptureStdout();
  // The callback runs only when the server first starts; the second call returns the same port and
  // starts nothing.
  auto b = second.store->ensure_server([&](uint16_t) { ++started; });
  auto again = second.store->ensure_server([&](uint16_t) { ++started; });
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, *a);
  EXPECT_EQ(*again, *b);
  EXPECT_EQ(started, 1);
  // Starting prints one line with the server's address to stdout.
  EXPECT_EQ(out, "[deck] offline decks at http://127.0.0.1:" + std::to_string(*b) + "/\n");
}

}  // namespace
}  // namespace vuro::offline
