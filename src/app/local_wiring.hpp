#pragma once
// Deck folders wired to the App: their services on top of the App's public
// interface, reached from tasks only through the main thread while the App lives.

#include <memory>

#include "app/app.hpp"
#include "local/deck_folders.hpp"

namespace vuro::app {

// The deck folders of this App, from its options (data folder, deadlines, runtime source).
[[nodiscard]] std::shared_ptr<local::DeckFolders> make_deck_folders(App& app, const AppOptions& options);

}  // namespace vuro::app
