#pragma once
// The one way features report what changed: a topic the tray and the app menu
// show, and events for the main window's page. The program coalesces the
// changes of one main-loop turn into one rebuild of the menus; features never
// know that a tray exists.

#include <string>
#include <string_view>

namespace vuro::os {

// What changed.
enum class Topic {
  recent,   // the recent decks or their titles
  offline,  // the decks saved for offline presenting
  folders,  // deck folders on this computer, or their phases
  update,   // where updating stands
};

class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // [any] Something the menus show changed; they follow within one main-loop turn,
  // once however many changes that turn brings. Dropped once quitting has begun.
  virtual void changed(Topic topic) = 0;
  // [any] An event to the main window's page, its payload already compact JSON;
  // fire-and-forget, dropped when there is no main window or quitting has begun.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace vuro::os
