// Whether the installed WebKitGTK still crashes when a scheme handler reads a
// request body that holds a Blob. The scheme handlers never read the engine's
// copy of a body, and pages send bodies for the desktop's schemes through the
// page extension instead (src/scripts/body_channel.js), only because it does;
// this test fails once it no longer crashes, so that detour can go.
// The probe runs in a child process of this binary: the crash takes the whole
// process down.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/gtk/gobject_ptr.hpp"
#include "program_harness.hpp"

namespace {

using namespace std::chrono_literals;
using vuro::desktop::GErrorPtr;
using vuro::desktop::GObjectPtr;

constexpr const char* kChildEnv = "VURO_TEST_BLOB_BODY_CHILD";
constexpr const char* kAsking = "probe: asking for the body";
constexpr const char* kRead = "probe: read ";

constexpr const char* kPage = R"(<!doctype html><script>
  fetch("probe://localhost/body", { method: "POST", body: new Blob(["blob body"], { type: "text/plain" }) });
</script>)";

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void on_probe_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path != "/body") {
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(kPage, -1, nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), -1, "text/html");
    return;
  }
  say(kAsking);
  auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  std::string text;
  if (body) {
    char buf[4096];
    gsize got = 0;
    GError* raw = nullptr;
    while (g_input_stream_read_all(body.get(), buf, sizeof buf, &got, nullptr, &raw) && got > 0) text.append(buf, got);
    GErrorPtr error(raw);
    if (error) text += " (read failed: " + std::string(error->message) + ")";
  }
  say(kRead + std::to_string(text.size()) + " bytes: " + text);
  std::_Exit(0);
}

// The child's whole life: a page served by a scheme of its own POSTs a Blob to
// it, and the handler reads the body the engine carries. Exits 0 when that
// worked; a crash ends it by a signal.
[[noreturn]] void run_probe() {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // the expected crash needs no core file
  if (!gtk_init_check(nullptr, nullptr)) {
    say("probe: no display");
    std::_Exit(2);
  }
  auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(context.get(), "probe", on_probe_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "probe");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "probe");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "probe://localhost/");
  g_timeout_add_seconds(
      20,
      [](gpointer) -> gboolean {
        say("probe: the page's request never came");
        std::_Exit(3);
      },
      nullptr);
  gtk_main();
  std::_Exit(4);
}

std::string webkit_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace

TEST(WebKitBlobBody, EngineStillCrashesOnBlobBodies) {
  if (std::getenv(kChildEnv) != nullptr) run_probe();
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";

  vuro::test::TempUser user;
  auto env = user.environment();
  env.push_back(std::string(kChildEnv) + "=1");
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto probe = vuro::test::Program::start(self, {"--gtest_filter=WebKitBlobBody.EngineStillCrashesOnBlobBodies"}, env);
  // Only a guard against a hung child: the probe ends itself well within it.
  const auto status = probe->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the probe did not end:\n" << probe->output();
  const std::string output = probe->output();
  ASSERT_NE(output.find(kAsking), std::string::npos)
      << "the probe never reached the body (status " << *status << "):\n" << output;
  EXPECT_GT(*status, 128) << "WebKitGTK " << webkit_version()
                          << " no longer crashes when a scheme handler reads a Blob request body, so scheme "
                             "handlers may read the engine's bodies and the request channel "
                             "(src/scripts/body_channel.js and kRequestMessage in src/desktop/gtk) can go. "
                             "The probe said:\n"
                          << output;
}
