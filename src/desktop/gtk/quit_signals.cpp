#include "desktop/gtk/quit_signals.hpp"

#include <glib-unix.h>

#include <csignal>
#include <utility>

namespace vuro::desktop {

QuitSignals::QuitSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    sources_.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          static_cast<QuitSignals*>(data)->on_signal_();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

QuitSignals::~QuitSignals() {
  for (unsigned id : sources_) g_source_remove(id);
}

}  // namespace vuro::desktop
