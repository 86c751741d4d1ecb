/*
 * Carries out a tray click. parse_click decodes the id, and each kind calls one Services method.
 * Recent and local clicks read their list again at click time and ignore an index past its current
 * end.
 */
#include "tray/clicks.hpp"

#include <utility>

#include "os/log.hpp"
#include "os/utf8.hpp"

namespace vuro::tray {
namespace {

constexpr std::string_view kLocalNext = "/app/local";

void present_folder(Services& app, const Folder& folder) {
  // The name is copied because the folder may be gone when the callback runs. On failure the
  // escaped name is logged and the main window goes to the local decks page.
  app.present_folder(folder, [&app, name = folder.name](Result<void> presented) {
    if (presented) return;
    log::deck(os::escape_controls(name) + ": " + presented.error().log_text());
    app.main_to_launcher(std::string(kLocalNext));
  });
}

}  // namespace

void on_tray_click(Services& app, std::string_view id) {
  const Click click = parse_click(id);
  switch (click.kind) {
    case Click::Kind::none:
      return;
    case Click::Kind::open:
      app.show_main();
      return;
    case Click::Kind::quit:
      app.quit();
      return;
    case Click::Kind::update:
      app.check_or_apply();
      return;
    case Click::Kind::local_all:
      app.show_main();
      app.main_to_launcher(std::string(kLocalNext));
      return;
    // Each reads only its own list: the others may cost a read of the disk.
    case Click::Kind::recent: {
      const std::vector<RecentDeck> recent = app.recent_decks();
      if (click.index >= recent.size()) return;
      // A stored address that does not parse does nothing.
      if (auto target = url::Url::parse(recent[click.index].url)) app.open_vuro_window(*target);
      return;
    }
    case Click::Kind::local: {
      const std::vector<Folder> folders = app.folders();
      if (click.index < folders.size()) present_folder(app, folders[click.index]);
      return;
    }
    case Click::Kind::offline:
      app.present_offline(click.deck);
      return;
  }
}

}  // namespace vuro::tray
