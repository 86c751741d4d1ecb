// The loopback server over real sockets: libcurl for the rule table, raw
// sockets for keep-alive, pipelining and slow peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// One request with libcurl. host: the Host header to send ("" sends none);
// by default the server's own "127.0.0.1:PORT".
HttpResult request(uint16_t port, const std::string& method, const std::string& target,
                   std::optional<std::string> host = std::nullopt) {
  HttpResult r;
  CURL* curl = curl_easy_init();
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{\"x\":1}");
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* headers = nullptr;
  if (host) headers = curl_slist_append(headers, host->empty() ? "Host:" : ("Host: " + *host).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << target;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

const std::string kIndex = "<html><head><title>t</title><SCRIPT src=\"app.js\"></script></head><body></body></html>";
const std::string kSecret = "do not serve me";

DeckContent talk_deck() {
  return {{"index.html", kIndex},
          {"assets/app.js", "console.log(1)"},
          {"my file.txt", "spaced"},
          {"sub/index.html", "<script>sub</script>"},
          {"big.bin", std::string(3 * 1024 * 1024, 'z')}};
}

class OfflineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.save(deck_id(), "studio", "talk", 1, talk_deck());
    // Files beside the deck that no manifest lists.
    const fs::path files = f.deck_dir(deck_id()) / "v1" / "files";
    ASSERT_TRUE(os::write_file_atomic(files / "secret.txt", kSecret).ok());
    ASSERT_TRUE(os::write_file_atomic(f.dir / "offline" / "x.txt", kSecret).ok());
    auto started = f.store->ensure_server(nullptr);
    ASSERT_TRUE(started.ok()) << started.message();
    port = *started;
    own_host = "127.0.0.1:" + std::to_string(port);
  }

  HttpResult get(const std::string& target) { return request(port, "GET", target); }

  OfflineFixture f;
  uint16_t port = 0;
  std::string own_host;
};

std::string with_script(const std::string& html) {
  return inject_script(html, vuro_script(deck_id()));
}

TEST(OfflineServerAnswers, ConfigurationScriptAndWhereItGoes) {
  EXPECT_EQ(vuro_script("dabcdefghijk2"),
            "<script>window.__OMBRI_VURO__={\"api\":\"/__offline/api\",\"badge\":false,\"room\":\"dabcdefghijk2\"};"
            "window.__OMBRI_VURO_OFFLINE__=true</script>");
  EXPECT_EQ(vuro_script("<x>").find('<', 1), vuro_script("<x>").find("</script>"));  // no raw "<" in the JSON
  const std::string s = "<S>";
  EXPECT_EQ(inject_script("<head><SCRIPT>a</SCRIPT></head>", s), "<head><S><SCRIPT>a</SCRIPT></head>");
  EXPECT_EQ(inject_script("<head><title>x</title></HEAD><body></body>", s),
            "<head><title>x</title><S></HEAD><body></body>");
  EXPECT_EQ(inject_script("<head></head><body><script>", s), "<head></head><body><S><script>");
  EXPECT_EQ(inject_script("<p>fragment</p>", s), "<S><p>fragment</p>");
  EXPECT_EQ(inject_script("<p>\xff</p>", s), "<S><p>\xef\xbf\xbd</p>");
}

TEST_F(OfflineServerTest, RuleTable) {
  const std::string index = with_script(kIndex);
  struct Case {
    std::string method, target;
    long status;
    std::string body;  // expected body
    std::string type;  // expected Content-Type ("" none)
  };
  const std::string nf = R"({"error":"not found"})";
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
  for (const Case& c : cases) {
    HttpResult r = request(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.count("content-type") ? r.headers["content-type"] : "", c.type) << c.target;
    EXPECT_EQ(r.headers["cache-control"], "no-cache") << c.target;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.target;
  }
}

TEST_F(OfflineServerTest, AnyOtherHostIsTurnedAway) {
  const std::string port_text = std::to_string(port);
  for (std::string host : {"[::1]:" + port_text, std::string("127.0.0.1"), std::string(""), "localhost:" + port_text,
                           "127.0.0.1:" + port_text + "0", "evil.example:" + port_text}) {
    HttpResult r = request(port, "GET", "/@studio/talk/", host);
    EXPECT_EQ(r.status, 421) << host;
    EXPECT_EQ(r.body, R"({"error":"wrong host"})") << host;
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
  }
  EXPECT_EQ(request(port, "POST", "/__offline/api/x", "rebound.example").status, 421);
}

TEST_F(OfflineServerTest, HeadAnswersLikeGetWithoutABody) {
  HttpResult got = get("/@studio/talk/");
  HttpResult head = request(port, "HEAD", "/@studio/talk/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers["content-length"], std::to_string(got.body.size()));
  EXPECT_EQ(head.headers["content-type"], got.headers["content-type"]);
  EXPECT_EQ(request(port, "HEAD", "/@studio/talk/logo.png").status, 404);
}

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
    EXPECT_TRUE(r.status == 404 || r.status == 400 || r.body == with_script(kIndex)) << target << " " << r.status;
  }
  EXPECT_EQ(get("/@studio/talk/%C0%AE%C0%AE/x.txt").status, 400);
  EXPECT_EQ(get("/@studio/talk/../x").body, with_script(kIndex));
}

TEST_F(OfflineServerTest, ListedFileGoneFromDiskIsMissing) {
  fs::remove(f.deck_dir(deck_id()) / "v1" / "files" / "assets" / "app.js");
  HttpResult r = get("/@studio/talk/assets/app.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  EXPECT_EQ(get("/@studio/talk/").status, 200);  // the next request is unaffected
}

TEST_F(OfflineServerTest, FollowsTheIndexAfterARemoval) {
  EXPECT_EQ(get("/@studio/talk/").status, 200);
  ASSERT_TRUE(f.store->remove(deck_id()).ok());
  EXPECT_EQ(get("/@studio/talk/").body, R"({"error":"not saved"})");
}

// ---- raw sockets ----

int connect_to(uint16_t port) {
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
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads one response with a Content-Length body; "" when the peer closed first.
std::string read_response(int fd, std::string& buffer) {
  for (;;) {
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      auto at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16));
      if (buffer.size() >= end + 4 + length) {
        std::string response = buffer.substr(0, end + 4 + length);
        buffer.erase(0, end + 4 + length);
        return response;
      }
    }
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::string get_line(const std::string& host, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST_F(OfflineServerTest, ServesABrowsersKeepAliveConnectionsAtOnceDespiteStalledPeers) {
  // A peer that sends half a request and stops, and one that asks for a big
  // file and does not read it, must not hold up anyone else.
  int stalled = connect_to(port);
  send_all(stalled, "GET /@studio/talk/ HTTP/1.1\r\nHo");
  int slow = connect_to(port);
  send_all(slow, get_line(own_host, "/@studio/talk/big.bin") + get_line(own_host, "/@studio/talk/big.bin"));

  std::vector<int> fds;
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The slow reader still gets both whole answers.
  std::string buffer;
  for (int i = 0; i < 2; ++i) {
    std::string big = read_response(slow, buffer);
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
  send_all(fd, "POST /__offline/api/rooms HTTP/1.1\r\nHost: " + own_host + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body + get_line(own_host, "/@studio/talk/assets/app.js") +
                   "HEAD /@studio/talk/assets/app.js HTTP/1.1\r\nHost: " + own_host + "\r\nConnection: close\r\n\r\n");
  std::string buffer;
  std::string first = read_response(fd, buffer);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 204 No Content\r\n")) << first;
  EXPECT_EQ(first.find("Content-Length"), std::string::npos);
  std::string second = read_response(fd, buffer);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_TRUE(second.ends_with("console.log(1)"));
  // The HEAD answer carries the length but no body, then the server closes.
  char rest[4096];
  std::string tail = buffer;
  for (ssize_t n; (n = ::recv(fd, rest, sizeof rest, 0)) > 0;) tail.append(rest, static_cast<size_t>(n));
  EXPECT_TRUE(tail.starts_with("HTTP/1.1 200 OK\r\n")) << tail;
  EXPECT_NE(tail.find("Content-Length: 14\r\n"), std::string::npos);
  EXPECT_TRUE(tail.ends_with("Connection: close\r\n\r\n")) << tail;
  ::close(fd);
}

TEST_F(OfflineServerTest, MalformedRequestsAreAnsweredAndClosed) {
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

TEST(OfflineServerStart, FallsBackToAnyFreePortWhenTheFirstChoiceIsTaken) {
  OfflineFixture first;
  auto a = first.store->ensure_server(nullptr);
  ASSERT_TRUE(a.ok());
  StoreOptions options;
  options.preferred_port = *a;  // taken
  OfflineFixture second(options);
  int started = 0;
  testing::internal::CaptureStdout();
  auto b = second.store->ensure_server([&](uint16_t) { ++started; });
  auto again = second.store->ensure_server([&](uint16_t) { ++started; });
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, *a);
  EXPECT_EQ(*again, *b);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(out, "[deck] offline decks at http://127.0.0.1:" + std::to_string(*b) + "/\n");
}

}  // namespace
}  // namespace vuro::offline
