// Ombri Vuro: wires the GTK desktop to the shell and runs the main loop.

#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "desktop/gtk/appindicator_tray.hpp"
#include "desktop/gtk/extension/protocol.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "desktop/gtk/gtk_dialogs.hpp"
#include "desktop/gtk/quit_signals.hpp"
#include "desktop/gtk/x11_shortcuts.hpp"
#include "desktop/program_files.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window_state.hpp"
#include "os/autostart.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "os/system_error.hpp"
#include "web/config.hpp"
#include "web/vuro_url.hpp"

namespace {

#ifndef VURO_INSTALLED_EXTENSION_RELATIVE
#define VURO_INSTALLED_EXTENSION_RELATIVE ""  // no installed layout
#endif

// --help, --version and unknown options end the start here, before the
// single-instance lock and any window: the status to exit with.
std::optional<int> answer_options(const std::vector<std::string>& args) {
  auto early = vuro::app::early_exit(args);
  if (!early) return std::nullopt;
  std::string text = early->text + "\n";
  std::fputs(text.c_str(), early->to_stderr ? stderr : stdout);
  std::fflush(early->to_stderr ? stderr : stdout);
  return early->status;
}

// The page extension's folders and the window icon, found from where the program
// is (its folder of its own, else the installed layout), never from the
// environment or the working folder.
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

vuro::desktop::ProgramFiles own_files() {
  return vuro::desktop::find_program_files(vuro::os::self_executable(), VURO_INSTALLED_EXTENSION_RELATIVE,
                                           vuro::desktop::frames::kExtensionFile, is_file);
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vuro;
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = answer_options(args)) return *status;
  args = app::program_arguments(std::move(args));
  // A quit signal in the moments before the main loop runs is held for it, and
  // ends the program as a later one does, its single-instance socket removed.
  desktop::hold_quit_signals();

  // A start that cannot run finds out before it takes the single-instance lock, so
  // a later start becomes the program instead of handing its link to one that ends.
  auto data_dir = os::app_data_dir(web::kIdentifier);
  if (!data_dir) {
    log::err_line(data_dir.message());
    return 1;
  }
  auto runtime = os::runtime_dir(web::kIdentifier);
  if (!runtime) {
    log::err_line(runtime.message());
    return 1;
  }
  // The web engine's caches go to the cache folder; cookies and site data stay in the data folder.
  auto cache_dir = os::app_cache_dir(web::kIdentifier);
  if (!cache_dir) {
    log::err_line(cache_dir.message());
    return 1;
  }
  const desktop::ProgramFiles files = own_files();
  if (auto extension = desktop::find_extension_dir(files.extension_dirs, desktop::frames::kExtensionFile, is_file);
      !extension) {
    log::err_line(extension.message());
    desktop::show_start_error(extension.message());
    return 1;
  }

  // One process per data folder: a later start hands its arguments over and ends.
  // The lock is kept in the data folder itself, so starts that see different
  // runtime folders still find the one program that uses it.
  auto guard = desktop::SingleInstance::acquire(*data_dir, *runtime);
  if (!guard) {
    log::err_line(guard.message());
    return 1;
  }
  if ((*guard)->role() == desktop::SingleInstance::Role::Secondary) {
    desktop::release_quit_signals();
    return desktop::run_second_start(**guard, args, current_dir(), web::kProductName);
  }

  desktop::GtkDesktop desktop({.app_id = std::string(web::kIdentifier),
                               .window_state_file = *data_dir / desktop::kWindowStateFile,
                               .website_data_dir = *data_dir / "webdata",
                               .website_cache_dir = *cache_dir,
                               .extension_dirs = files.extension_dirs,
                               .icon_file = files.icon_file,
                               .icon_name = std::string(web::kIdentifier)});
  desktop.set_about({std::string(web::kProductName), std::string(web::kVersion),
                     "Slides, a live room, and the window you share on a call.",
                     "\u00a9 2026 Ombri", web::vuro_host_origin(web::builtin_hosts())});
  app::AppOptions options;
  options.hosts = web::builtin_hosts();
  options.data_dir = *data_dir;
  options.tray = std::make_shared<desktop::AppIndicatorTray>(files.icon_file);
  options.system_installed = files.installed;
  options.args = args;
  options.register_links = app::user_link_registration();
  options.dialogs = std::make_shared<desktop::GtkDialogs>();
  // An installed update restarts the program: the loop ends, then the new program replaces this process.
  std::optional<std::filesystem::path> restart_into;
  // Posted to the loop directly: this hook is built before the App and its gate, and a
  // post runs only while the loop does, as long as the gate (closed by ~App, after it) is open.
  options.restart = [&desktop, &restart_into](const std::filesystem::path& program) {
    desktop.post([&desktop, &restart_into, program] {
      restart_into = program;
      desktop.quit();
    });
  };
  app::App app(desktop, std::move(options));
  app.register_builtin_schemes();

  // Logging out, `kill` and a stopped user service end the program the way Quit
  // does, whatever dialog is open: the loop ends and the steps below run (a
  // downloaded update installed, deck folder servers stopped, window positions saved).
  // One that came since the start was held for this.
  desktop::QuitSignals quit_signals([&desktop] { desktop.quit(); });

  const int status = desktop.run([&app, &instance = **guard] {
    // Hand-overs are taken once the desktop runs (those that come earlier wait in the
    // socket's backlog), so a start whose desktop fails never takes one. Through the
    // gate: one that arrives once quitting has begun is dropped; one that arrives
    // before setup is done waits for it (App::on_second_instance).
    instance.listen([gate = app.main_gate(), &app](std::vector<std::string> handed, std::string cwd) {
      gate->post([&app, handed = std::move(handed), cwd = std::move(cwd)] { app.on_second_instance(handed, cwd); });
    });
    // Key grabs need the display, which the main loop has opened by now.
    app.set_shortcuts(std::make_shared<desktop::X11GlobalShortcuts>());
    return app.setup();
  });
  // Installs a downloaded update on the way out (not after a restart: that one is in place).
  app.on_exit();
  // Stop taking hand-overs before the desktop they are posted to goes away; this
  // also lets the restarted program be the running one.
  guard->reset();
  if (restart_into) {
    const std::string program = restart_into->string();
    char* restart_args[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), restart_args);
    log::err_line("[deck] couldn't start the updated program: " + os::errno_words(errno));
    return 1;
  }
  return status;
}
