#include "desktop/gtk/quit_signals.hpp"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <utility>

namespace vuro::desktop {
namespace {

constexpr std::initializer_list<int> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// The signals that came while held, one bit each.
std::atomic<unsigned> held_signals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "set from a signal handler");

void hold(int signal_number) { held_signals.fetch_or(1u << signal_number); }

// Each held signal sent again, now that something other than holding takes it.
void raise_held() {
  const unsigned held = held_signals.exchange(0);
  for (int signal_number : kQuitSignals) {
    if ((held & (1u << signal_number)) != 0) std::raise(signal_number);
  }
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  for (int signal_number : kQuitSignals) {
    sources_.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          static_cast<QuitSignals*>(data)->on_signal_();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // The sources' own handlers are in place: a held signal goes to them now.
  raise_held();
}

QuitSignals::~QuitSignals() {
  for (unsigned id : sources_) g_source_remove(id);
}

void hold_quit_signals() {
  struct sigaction action {};
  action.sa_handler = hold;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kQuitSignals) ::sigaction(signal_number, &action, nullptr);
}

void release_quit_signals() {
  for (int signal_number : kQuitSignals) std::signal(signal_number, SIG_DFL);
  raise_held();
}

}  // namespace vuro::desktop
