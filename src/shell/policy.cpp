/*
 * Turns navigations, page loads, new-window asks and failed loads into decisions and lists of
 * Actions; the free functions only decide, and the shell carries out what they return.
 * main_window_navigation and any_frame_navigation judge a navigation before it starts,
 * page_load_actions judges it once its load starts, and distrust_asker names the asker whose
 * unclicked navigation sent the main window's top page away. The caller keeps those askers in a
 * Distrusted, which any_frame_navigation then consults. WindowHome keeps, under a mutex, the page
 * that SendBack returns each window to.
 */
#include "shell/policy.hpp"

#include "shell/external.hpp"
#include "web/config.hpp"
#include "web/launcher_url.hpp"

namespace vuro::shell {
namespace {

// The bridge's host where the bridge is an http host; refused under any scheme.
constexpr std::string_view kBridgeHttpHost = "odshell.localhost";

Action log_line(std::string text) { return Action{Step::Log, "", "", std::move(text)}; }

// Only the scheme and an ellipsis are logged, never the refused address itself.
NavigationDecision refuse_scheme(const url::Url& url) {
  return {false, {log_line("refused to navigate to " + url.scheme() + ":\u2026")}};
}

void send_back(std::vector<Action>& actions, std::string_view label) {
  actions.push_back({Step::SendBack, std::string(label), "", ""});
}

// The order is the log line, then opening the address in the browser, then sending the window back
// to its home, so the window does not stay on the other site.
void hand_to_browser(std::vector<Action>& actions, std::string_view label, const url::Url& url) {
  actions.push_back(log_line("the " + std::string(label) + " window left for " + url.origin() +
                             " \u2014 handing that to the browser"));
  actions.push_back({Step::OpenExternal, "", url.href(), ""});
  send_back(actions, label);
}

// A near-deck address of the deck host, which the main window never keeps: to the
// deck window when it names a deck once normalised, refused otherwise.
std::vector<Action> near_deck_actions(const web::NearDeck& near, const url::Url& url) {
  if (near.deck) return {{Step::OpenVuroWindow, "", near.deck->href(), ""}};
  return {log_line("refused " + url.origin() + "/@\u2026 in the main window: it is no deck's address")};
}

// The main window loads url and is shown, and the window that loaded it goes back to its home;
// page_load_actions calls this only for windows other than the main one.
void main_takes(std::vector<Action>& actions, std::string_view label, const url::Url& url) {
  actions.push_back({Step::MainTakes, "", url.href(), ""});
  actions.push_back({Step::ShowMain, "", "", ""});
  send_back(actions, label);
}

}  // namespace

NavigationDecision navigation_policy(const url::Url& url) {
  const std::string& scheme = url.scheme();
  // Checked before the allowed schemes, so the bridge's host is refused even over http or https.
  if (scheme == web::kBridgeScheme || url.host() == kBridgeHttpHost) return refuse_scheme(url);
  if (scheme == web::kIpcScheme || scheme == web::kAppScheme || scheme == "http" || scheme == "https" || scheme == "about") {
    return {true, {}};
  }
  // mailto never loads in the window; it is only handed out.
  if (scheme == "mailto") return {false, {{Step::OpenExternal, "", url.href(), ""}}};
  return refuse_scheme(url);
}

bool may_send_deck(const desktop::NavigationStarter& starter, const web::Hosts& hosts) {
  // A click or the program's ask is enough on its own. Otherwise both the top document must parse
  // as the dashboard and the Referer must parse as of the deck host; an empty or unparsable
  // Referer gives false.
  if (starter.person || starter.program) return true;
  Result<url::Url> top = url::Url::parse(starter.top_document);
  if (!top || !web::is_dashboard_url(*top, hosts)) return false;
  Result<url::Url> referrer = url::Url::parse(starter.referrer);
  return referrer && is_vuro_host_origin(*referrer, hosts);
}

NavigationDecision main_window_navigation(const url::Url& url, const web::Hosts& hosts, const web::LocalPorts& ports,
                                          const desktop::NavigationStarter& starter) {
  std::optional<url::Url> deck;
  std::vector<Action> refused;
  // A deck is taken as it stands, a near-deck address that names a deck in its normalised form,
  // and any other address falls to navigation_policy.
  if (is_vuro_url(url, hosts, ports)) {
    deck = url;
  } else if (auto near = web::near_deck(url, hosts)) {
    if (!near->deck) return {false, near_deck_actions(*near, url)};
    deck = *near->deck;
  } else {
    return navigation_policy(url);
  }
  if (!may_send_deck(starter, hosts)) {
    return {false, {log_line("refused a deck of " + deck->origin() +
                             " that a page of the main window asked for: no click and not the dashboard's own")}};
  }
  // The navigation itself is always refused: the deck opens in the deck window and the main window
  // stays. person is false only for a script's ask.
  Action open{Step::OpenVuroWindow, "", deck->href(), ""};
  open.person = starter.person || starter.program;
  return {false, {open}};
}

std::vector<Action> page_load_actions(std::string_view label, const url::Url& url, desktop::LoadEvent event,
                                      const web::Hosts& hosts, const web::LocalPorts& ports) {
  // A server redirect is judged like a new load, or it would carry the window anywhere.
  if ((event != desktop::LoadEvent::Started && event != desktop::LoadEvent::Redirected) || url.scheme() == "about") {
    return {};
  }
  std::vector<Action> actions;
  // Judged once and used by both the main window's branch and the other windows' branch.
  const bool deck = is_vuro_url(url, hosts, ports);

  if (label == desktop::kMainLabel) {
    if (deck) {
      actions.push_back({Step::OpenVuroWindow, "", url.href(), ""});
      send_back(actions, label);
    } else if (auto near = web::near_deck(url, hosts)) {
      actions = near_deck_actions(*near, url);
      // SendBack is appended even when near_deck_actions only logged a refusal, so the main window
      // leaves a near-deck page either way.
      send_back(actions, label);
    } else if (main_keeps(url, hosts, ports)) {
      actions.push_back({Step::Remember, std::string(label), url.href(), ""});
    } else {
      hand_to_browser(actions, label, url);
    }
    return actions;
  }

  if (deck) {
    // The print window keeps no home: a page that leaves it closes it (send back
    // without a home) instead of loading the print page again, which would leave again.
    if (label != desktop::kPrintLabel) actions.push_back({Step::Remember, std::string(label), url.href(), ""});
    // Only decks shown in the deck window are recorded, and not those served by a loopback server.
    if (label == desktop::kVuroLabel && !is_local_server_url(url, ports)) {
      actions.push_back({Step::RecordRecent, "", url.href(), ""});
    }
  } else if (web::is_launcher_url(url) || (is_vuro_host_origin(url, hosts) && web::is_app_path(url))) {
    main_takes(actions, label, url);
  } else {
    hand_to_browser(actions, label, url);
  }
  return actions;
}

bool main_keeps(const url::Url& url, const web::Hosts& hosts, const web::LocalPorts& ports) {
  // Decks and near-deck addresses are ruled out first, since they can lie on the deck host's
  // origin too.
  if (is_vuro_url(url, hosts, ports) || web::near_deck(url, hosts)) return false;
  return is_vuro_host_origin(url, hosts) || web::is_launcher_url(url);
}

bool may_frame(std::string_view label, const url::Url& url, const web::Hosts& hosts) {
  // Only the main window limits frames, and only for the deck host's origin; there the dashboard
  // alone passes.
  if (label != desktop::kMainLabel || !is_vuro_host_origin(url, hosts)) return true;
  return web::is_dashboard_url(url, hosts);
}

std::vector<Action> refused_redirect_actions(std::string_view label, const std::optional<url::Url>& before) {
  if (label == desktop::kMainLabel && (!before || web::is_launcher_url(*before))) {
    url::Url launcher = web::launcher_url(std::nullopt);
    // set_query replaces any earlier query, so the launcher opens with "stay=local" alone.
    launcher.set_query("stay=local");
    return {{Step::MainTakes, "", launcher.href(), ""}};
  }
  return {{Step::SendBack, std::string(label), "", ""}};
}

namespace {

// A deck that frames of the main window may hold: one of the published-decks host
// or of a loopback server, not the deck host's.
bool framed_deck(const url::Url& url, const web::Hosts& hosts, const web::LocalPorts& ports) {
  return is_vuro_url(url, hosts, ports) && !is_vuro_host_origin(url, hosts);
}

// The origin of an ask's Referer; none without one.
std::optional<url::Url> referrer_of(const desktop::NavigationStarter& starter) {
  Result<url::Url> referrer = url::Url::parse(starter.referrer);
  // An opaque Referer, whose origin is "null", counts as none.
  if (!referrer || referrer->origin() == "null") return std::nullopt;
  return *referrer;
}

}  // namespace

NavigationDecision any_frame_navigation(std::string_view label, const url::Url& url, const web::Hosts& hosts,
                                        const web::LocalPorts& ports, const desktop::NavigationStarter& starter,
                                        const Distrusted& distrusted) {
  if (label != desktop::kMainLabel || starter.redirect) return {true, {}};
  const bool unprompted = !starter.person && !starter.program;
  const std::optional<url::Url> referrer = referrer_of(starter);
  // With no Referer the lookup uses "", so once those asks are distrusted every unprompted ask
  // without a Referer is refused. Only the session set is checked here.
  if (unprompted && distrusted.session.contains(referrer ? referrer->origin() : "")) return {false, {}};
  if (unprompted && framed_deck(url, hosts, ports)) {
    // The dashboard framing a deck of the published-decks host passes; a page of site A asking for
    // a deck on origin B, with Referer A, is refused.
    const bool asker_may = referrer && !distrusted.contains(referrer->origin()) &&
                           (is_vuro_host_origin(*referrer, hosts) || url::same_origin(*referrer, url));
    if (asker_may) return {true, {}};
    return {false, {log_line("refused a deck of " + url.origin() + " that " +
                             (referrer ? referrer->origin() : std::string("a page")) +
                             " asked for in the main window without a click")}};
  }
  // Whatever is left is judged as a frame's load when a frame may hold it, and otherwise as a top
  // navigation of the main window.
  if (may_frame(label, url, hosts)) return {true, {}};
  return main_window_navigation(url, hosts, ports, starter);
}

std::optional<Distrust> distrust_asker(const url::Url& url, const desktop::NavigationStarter& starter,
                                       const web::Hosts& hosts, const web::LocalPorts& ports) {
  // Nothing is distrusted when a person or the program asked, for addresses other than http(s), or
  // for pages the main window keeps.
  if (starter.person || starter.program || (url.scheme() != "http" && url.scheme() != "https") ||
      main_keeps(url, hosts, ports)) {
    return std::nullopt;
  }
  const std::optional<url::Url> referrer = referrer_of(starter);
  if (!referrer) return Distrust{""};
  // Any asker other than the deck host is distrusted for the session; the deck host's pages are
  // distrusted only on the next line, and only for as long as that page stands.
  if (!is_vuro_host_origin(*referrer, hosts)) return Distrust{referrer->origin()};
  if (framed_deck(url, hosts, ports) && !may_send_deck(starter, hosts)) return Distrust{referrer->origin(), true};
  return std::nullopt;
}

NewWindowPlace new_window_place(const url::Url& link, const desktop::NavigationStarter& starter,
                                const web::Hosts& hosts, const web::LocalPorts& ports) {
  // A new window is never made: a non-deck always goes to the browser. A frame's own new window
  // (new_window false) puts any deck in the deck window.
  if (!is_vuro_url(link, hosts, ports)) return NewWindowPlace::Browser;
  if (!starter.new_window) return NewWindowPlace::DeckWindow;
  const std::optional<url::Url> page = referrer_of(starter);
  const bool own_deck = page && url::same_origin(*page, link) && !url::query_param(link, "print-pdf");
  return own_deck ? NewWindowPlace::DeckWindow : NewWindowPlace::Browser;
}

bool repeats_deck_ask(const std::optional<std::string>& shown, const std::string& asked,
                      const std::optional<DeckAsk>& last, std::chrono::steady_clock::time_point now) {
  // now >= last->at refuses a time before the last ask. With shown == asked == X and the last ask
  // for X at t, an ask at t + EXTERNAL_MIN_GAP minus 1ms repeats, while one at t +
  // EXTERNAL_MIN_GAP does not.
  return shown && *shown == asked && last && last->href == asked && now >= last->at &&
         now - last->at < EXTERNAL_MIN_GAP;
}

std::vector<Action> unreachable_load_actions(std::string_view label, const url::Url& url,
                                             const std::optional<url::Url>& before, const web::Hosts& hosts) {
  if (label != desktop::kMainLabel || !is_vuro_host_origin(url, hosts)) return {};
  const std::string next = url.path();
  // The stay key is appended to the query that launcher_url builds from next.
  url::Url launcher = web::launcher_url(next);
  if (before && web::is_launcher_url(*before)) {
    // For example, a home on the launcher whose next is "/dash", followed by an unanswered load of
    // "/dash", gives stay=unanswered; otherwise a stay=local launcher passes that choice on.
    if (web::launcher_next(*before) == next) {
      launcher.set_query(*launcher.query() + "&stay=" + std::string(web::kStayUnanswered));
    } else if (url::query_param(*before, "stay") == web::kStayLocal) {
      launcher.set_query(*launcher.query() + "&stay=" + std::string(web::kStayLocal));
    }
  }
  return {{Step::MainTakes, "", launcher.href(), ""}};
}

bool prints_in_window(const url::Url& page, const url::Url& link, const std::optional<std::string>& offline_origin) {
  // Both the page and the link must be on the offline origin, and nothing prints in a window while
  // that origin is unset.
  if (!offline_origin || link.origin() != *offline_origin || page.origin() != *offline_origin) return false;
  return url::query_param(link, "print-pdf").has_value();
}

void WindowHome::remember(std::string_view label, url::Url url) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier home of the label.
  homes_.insert_or_assign(std::string(label), std::move(url));
}

std::optional<url::Url> WindowHome::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = homes_.find(std::string(label));
  if (it == homes_.end()) return std::nullopt;
  // Returns a copy taken under the lock, so it stays valid after a later forget.
  return it->second;
}

void WindowHome::forget(std::string_view label) {
  std::lock_guard lock(mutex_);
  homes_.erase(std::string(label));
}

}  // namespace vuro::shell
