#pragma once
// The navigation and page-load policy as pure decisions. Each window keeps to
// the pages it is for; the shell carries out the returned actions in order.
//
// Actions and what the shell does with each:
//   OpenVuroWindow  url    show url in the deck window
//   Remember        label, url   make url the window's home (WindowHome::remember)
//   RecordRecent    url    add the hosted deck to the recent decks; refresh the tray if the list changed
//   MainTakes       url    navigate the main window to url (built there when it was closed)
//   ShowMain               unminimize, show and focus the main window (built again on the launcher)
//   SendBack        label  navigate the window to its home; without one the main
//                          window goes to launcher_url() and any other window closes
//   Log             text   log::deck(text); the text has no "[deck] " prefix
//   OpenExternal    url    open_external(url)

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/desktop.hpp"
#include "web/vuro_url.hpp"
#include "url/url.hpp"

namespace vuro::shell {

enum class Step { OpenVuroWindow, Remember, RecordRecent, MainTakes, ShowMain, SendBack, Log, OpenExternal };

struct Action {
  Step step;
  std::string label;  // Remember, SendBack
  std::string url;    // OpenVuroWindow, Remember, RecordRecent, MainTakes, OpenExternal
  std::string text;   // Log
  // OpenVuroWindow: a person or the program asked; false, a page's script did,
  // and such asks load the deck window at most once a gap, whatever the address.
  bool person = true;

  friend bool operator==(const Action&, const Action&) = default;
};

struct NavigationDecision {
  bool allow = false;
  std::vector<Action> actions;
};

// Navigation hook of the deck and share windows: screens the scheme and the
// bridge's host; http, https, about and our app/ipc schemes pass; mailto goes
// to the mail program; everything else is refused with a log line.
[[nodiscard]] NavigationDecision navigation_policy(const url::Url& url);

// Whether a navigation of the main window's pages may send the deck window a
// deck: a person clicked or pressed a key, the program asked, or the window's top
// document is the dashboard by its own load (web::is_dashboard_url of
// starter.top_document) and the ask's Referer is of the deck host. The Referer
// only narrows: a frame of another origin sends its own, and no frame of the
// main window holds a deck-host page but the dashboard's (may_frame). Without
// one nothing says who asked: refused. A page that is not the dashboard opens
// decks only on a person's click.
[[nodiscard]] bool may_send_deck(const desktop::NavigationStarter& starter, const web::Hosts& hosts);

// Askers whose navigations without a click turned out to send the main window's
// top page away, refused at the navigation decision (any_frame_navigation); each
// is the origin of the ask's Referer, "" for asks that send none.
struct Distrusted {
  // Any origin but the deck host's: for as long as the program runs, so that the
  // reload that sends the window back cannot start the same ask again.
  std::set<std::string> session;
  // The deck host's, when a page of it that is not the dashboard sent the top page
  // to a deck it may not open: while that page stands (the dashboard is never distrusted).
  std::set<std::string> page;
  [[nodiscard]] bool contains(const std::string& asker) const {
    return session.contains(asker) || page.contains(asker);
  }
};

// One asker to distrust, and for how long (Distrusted).
struct Distrust {
  std::string asker;
  bool page_only = false;
  friend bool operator==(const Distrust&, const Distrust&) = default;
};

// Navigation hook of the main window: a deck opens in the deck window and the
// main window stays, when its starter may send it (may_send_deck; otherwise it
// is refused with a log line); so does a near-deck address of the deck host
// (web::near_deck) that names a deck once normalised, and any other near-deck
// address is refused; anything else as navigation_policy.
[[nodiscard]] NavigationDecision main_window_navigation(const url::Url& url, const web::Hosts& hosts,
                                                        const web::LocalPorts& ports,
                                                        const desktop::NavigationStarter& starter);

// Page-load hook of every window: judges a page that started loading (or was
// redirected) in the window `label`. A finished load and about: pages give nothing.
// The main window keeps only the launcher and the deck host's own pages: decks
// and near-deck addresses of the deck host are not among them.
// The print window keeps no home, so a page that sends it away closes it: its print
// page is loaded once, and handed to the browser once when it leaves for another site.
[[nodiscard]] std::vector<Action> page_load_actions(std::string_view label, const url::Url& url,
                                                    desktop::LoadEvent event, const web::Hosts& hosts,
                                                    const web::LocalPorts& ports);

// Whether a frame inside a page of the window `label` may hold the document at
// url. A frame of the main window holds no page of the deck host but the
// dashboard's own (web::is_dashboard_url): any other would share the dashboard's
// origin, and a page of the same origin can script the top page, which calls
// commands. Documents of other origins may load in frames.
[[nodiscard]] bool may_frame(std::string_view label, const url::Url& url, const web::Hosts& hosts);

// Where the window `label` goes once a redirect of its load was refused (the load
// ended there), given the home it had before that load began: back to that page;
// the main window without one, or whose page was the launcher, to the launcher
// kept on this computer (the launcher would hand over to the same redirect again);
// any other window without one closes.
[[nodiscard]] std::vector<Action> refused_redirect_actions(std::string_view label,
                                                           const std::optional<url::Url>& before);

// Whether the main window keeps url as its page: the launcher and the deck host's
// own pages, decks and near-deck addresses not among them.
[[nodiscard]] bool main_keeps(const url::Url& url, const web::Hosts& hosts, const web::LocalPorts& ports);

// A navigation to url by any frame of the window `label`, judged before it starts
// (the engine cannot say which frame asks, and once a navigation of the top page
// starts it stops everything the page still loads). Refused there, with the top
// page's actions (a deck opens in the deck window when its starter may send it):
// an address the main window does not show as its page and that no frame of it
// may hold (a deck of the deck host). A deck that frames may hold (of the
// published-decks host or a loopback server) that no person and not the program
// asked for passes only when its Referer is the deck host's (the dashboard framing
// or opening it) or the deck's own origin (a frame of that site navigating
// itself), and not of an origin in `distrusted`; its load start then tells
// whether it was the top page's (distrust_asker). Any navigation that no person
// and not the program asked for, by an asker distrusted for the session, is
// refused whatever its address, without a word (the distrust was logged once).
// Everything else is allowed here
// and judged as its load starts, and so is a server's redirect of a navigation
// already let through (the top page's is judged as its load's redirect, with the
// starter of that load; a frame's is kept out by may_frame).
[[nodiscard]] NavigationDecision any_frame_navigation(std::string_view label, const url::Url& url,
                                                      const web::Hosts& hosts, const web::LocalPorts& ports,
                                                      const desktop::NavigationStarter& starter,
                                                      const Distrusted& distrusted);

// The asker to distrust once a top-level load of the main window has started, or
// been redirected, to url with this starter: a navigation no person and not the
// program asked for that sends the top page away (to another site or a deck:
// any http(s) page the main window does not keep), by an asker other than the deck
// host, for the session; or by a page of the deck host that is not the dashboard
// asking for a deck frames may hold that it may not send (may_send_deck), while
// that page stands. Each such ask stops the page's loads, reloads it and may reach
// the browser; the next are refused at the decision (any_frame_navigation). An ask
// with no Referer says nothing of who made it: all such asks are distrusted ("").
[[nodiscard]] std::optional<Distrust> distrust_asker(const url::Url& url, const desktop::NavigationStarter& starter,
                                                     const web::Hosts& hosts, const web::LocalPorts& ports);

// The last time the main window's pages asked for a deck, and which.
struct DeckAsk {
  std::string href;
  std::chrono::steady_clock::time_point at;
};

// Whether a deck the main window's pages ask for again may leave the deck window
// as it is: the window shows that very address and the last ask for it came
// less than EXTERNAL_MIN_GAP ago. A page (or a frame) sending the top page to a
// deck over and over then loads it once, and a later ask reloads it as usual.
[[nodiscard]] bool repeats_deck_ask(const std::optional<std::string>& shown, const std::string& asked,
                                    const std::optional<DeckAsk>& last, std::chrono::steady_clock::time_point now);

// How long the main window waits for the first answer to a load of a deck-host
// page (a host that takes the connection and never answers would keep the window
// on its old page for minutes): past it the load counts as unanswered
// (unreachable_load_actions). Twice the launcher's own check of the host, since a
// page may take longer to make than the health answer.
inline constexpr std::chrono::milliseconds HOST_PAGE_WAIT{10000};

// Where the window `label` goes once its load of url ended without an answer from
// the page's server (no network, no such host, refused, timed out), given the home
// it had before that load began. Only the main window leaving a deck-host page goes
// anywhere: to the launcher with the page's path as next, which keeps checking and
// hands over once the host answers. When the page was the one the launcher hands
// over to (its host check answered, the page did not), the launcher is kept with
// stay=unanswered: it says the dashboard did not answer and hands over again only
// once the host and the page itself answer, spaced out, so the two never send the
// window back and forth unendingly (once a person has pressed anything on it, it
// offers the page instead of taking it). A launcher the user chose to keep on this
// computer (stay=local) keeps that choice for any other page.
[[nodiscard]] std::vector<Action> unreachable_load_actions(std::string_view label, const url::Url& url,
                                                           const std::optional<url::Url>& before,
                                                           const web::Hosts& hosts);

// Where a link asked for in a new window goes: no window of ours is ever made.
enum class NewWindowPlace { DeckWindow, Browser };

// Where a link a person asked for in a new window goes. A frame's own new window
// (target="_blank", its window.open): a deck opens in the deck window, anything
// else in the browser. A link clicked with the middle button, Ctrl or Shift
// (starter.new_window) goes where the page's plain click on it would take it out
// of the window: a deck of the origin of the page it was clicked in, other than
// its print page, opens in the deck window; any other address goes to the
// browser, as a link of another site does. The engine names no frame: the page
// is told by the Referer, and without one (or an opaque one) the link goes to the
// browser, so no page puts a deck of another site in the deck window.
[[nodiscard]] NewWindowPlace new_window_place(const url::Url& link, const desktop::NavigationStarter& starter,
                                              const web::Hosts& hosts, const web::LocalPorts& ports);

// Whether a link a page handed to the system browser is a saved deck's print page
// that a window of ours must print instead: a page with a "print-pdf" query key on
// the offline server's origin (offline_origin; none while that server is not
// running), asked for by a page on that same origin. The browser would be refused
// it, as only our windows send the server's key; every other link leaves as asked.
[[nodiscard]] bool prints_in_window(const url::Url& page, const url::Url& link,
                                    const std::optional<std::string>& offline_origin);

// Per window label, the last page whose load start the window accepted.
class WindowHome {
 public:
  void remember(std::string_view label, url::Url url);
  [[nodiscard]] std::optional<url::Url> get(std::string_view label) const;
  void forget(std::string_view label);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, url::Url> homes_;
};

}  // namespace vuro::shell
