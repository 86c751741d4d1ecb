#pragma once
// The program's way out to the system's browser, mail program and file manager:
// only http, https and mailto addresses leave; anything else is refused with a log
// line. Every hand-off passes its asker's gate.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::shell {

// Starts the system's handler for one URL (given as the parser serialises it).
using ExternalOpener = std::function<Result<void>(const std::string& url)>;

// Parses text; no URL: nothing. http/https/mailto: opener(url.href()), a failure
// logged. Any other scheme: "refused to open a {scheme}: link outside the app".
void open_external(std::string_view text, const ExternalOpener& opener);

// The same with the real handler, os::open_with_system (xdg-open, one argument).
void open_external(std::string_view text);

// The least time between two hand-offs through one gate.
inline constexpr std::chrono::milliseconds EXTERNAL_MIN_GAP{800};

// One gate to the system (browser, mail program, file manager): at most
// one launch per gap, and while the gap runs the newest hand-off waits for its
// turn, taking the place of any older one still waiting. So a flood costs one
// launch a gap and what the user asked for last is what opens.
class HandOffGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Runs fire once after delay, on a thread of its own choosing; false when it
  // never will (the program is quitting).
  using Timer = std::function<bool(std::chrono::milliseconds delay, std::function<void()> fire)>;
  // What a hand-off starts; its error is the launch's sentence.
  using Launch = std::function<Result<void>()>;
  // How one hand-off ended: launched (with the launch's answer), or never launched
  // because a newer one took its place or the gate's timer was refused.
  struct End {
    bool launched = false;
    Result<void> result;
  };
  using Done = std::function<void(End)>;
  enum class Verdict { Launched, Waiting };

  // clock: the monotonic clock, steady_clock when empty.
  HandOffGate(Clock clock, Timer timer, std::chrono::milliseconds gap = EXTERNAL_MIN_GAP);
  ~HandOffGate();
  HandOffGate(const HandOffGate&) = delete;
  HandOffGate& operator=(const HandOffGate&) = delete;

  // More than the gap since the last launch and nothing waiting: launches here, on
  // the calling thread, and answers Launched. Otherwise the hand-off waits (an older
  // waiting one ends unlaunched) and launches on the timer's thread once the gap
  // has passed. done, when given, runs once with the end, on whichever thread saw
  // it; a hand-off still waiting when the gate goes ends without it. Any thread.
  Verdict hand_off(Launch launch, Done done = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Who asks for a hand-off, which decides whose turns it waits for and whom it may
// replace. The program on the user's behalf (the sign-in's approval page) has a
// gate of its own, and so has the main window's top document (what its page script
// hands on, proven to come from the top frame, and the commands it calls). Every
// other asker shares one gate: every window's frames, the deck and share windows'
// pages, requests no frame is proven for, and where a window's own page goes, since
// a frame may send the top page away. So floods from any number of windows add up
// to one launch a gap, and none replaces or holds up the sign-in's page or the
// dashboard's own links.
enum class Asker { Program, TopDocument, Frames };

struct HandOffFrom {
  std::string_view window_label;  // the window the asker is in; none for the program
  Asker asker = Asker::Frames;
};

// The program's gates to the system: the program's own, the main window's top
// document's, and one for everything else.
class ExternalGates {
 public:
  ExternalGates(ExternalOpener opener, HandOffGate::Clock clock, HandOffGate::Timer timer);

  // A link (http, https, mailto; anything else is refused with a log line when its
  // turn comes, and still takes that turn) through the asker's gate.
  HandOffGate::Verdict open(HandOffFrom from, std::string text);
  // Any other launch (a folder shown in the file manager) through the asker's gate.
  HandOffGate::Verdict hand_off(HandOffFrom from, HandOffGate::Launch launch, HandOffGate::Done done);

 private:
  HandOffGate& gate(HandOffFrom from);

  ExternalOpener opener_;
  HandOffGate program_, main_top_, shared_;
};

}  // namespace vuro::shell
