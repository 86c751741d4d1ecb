#include "app/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "app/menu.hpp"
#include "app/local_wiring.hpp"
#include "local/commands.hpp"
#include "local/folders.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "desktop/window_state.hpp"
#include "ipc/channel.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "os/process.hpp"
#include "os/utf8.hpp"
#include "shell/external.hpp"
#include "shell/launcher_assets.hpp"
#include "shell/recent.hpp"
#include "shell/shim_script.hpp"
#include "shell/shortcuts.hpp"
#include "signin/commands.hpp"
#include "signin/handshake.hpp"
#include "updates/commands.hpp"
#include "web/config.hpp"
#include "web/events.hpp"
#include "web/launcher_url.hpp"

namespace vuro::app {

using shell::Action;
using shell::main_window_navigation;
using shell::navigation_policy;
using shell::on_global_shortcut;
using shell::page_load_actions;
using shell::record_recent;
using shell::refused_redirect_actions;
using shell::serve_launcher_file;
using shell::Settings;
using shell::shell_shim_script;
using shell::Step;

namespace {

bool debug_enabled() { return std::getenv("VURO_DEBUG") != nullptr; }

// The gates hold their own copy of the opener: a launch on a timer's thread never reaches into the App.
std::shared_ptr<shell::ExternalGates> make_external_gates(const AppOptions& options, const os::TaskPool& tasks) {
  shell::ExternalOpener opener = options.opener;
  if (!opener) opener = [](const std::string& url) { return os::open_with_system(url); };
  return std::make_shared<shell::ExternalGates>(std::move(opener), options.clock,
                                                options.hand_off_timer ? options.hand_off_timer : tasks.timer());
}

// Whether the actions send the window `label` away from the page they judged.
bool sends_away(const std::vector<Action>& actions, std::string_view label) {
  return std::any_of(actions.begin(), actions.end(), [&](const Action& a) {
    return a.step == Step::SendBack && (a.label.empty() || a.label == label);
  });
}

// Every module's rows, in one table.
std::vector<ipc::Row> all_command_rows(App& app, std::shared_ptr<offline::OfflineStore> offline,
                                       std::shared_ptr<local::DeckFolders> folders,
                                       std::shared_ptr<updates::Updates> updates,
                                       std::shared_ptr<local_ai::Proxy> local_ai) {
  std::vector<ipc::Row> rows = shell::command_rows(app);
  auto append = [&rows](std::vector<ipc::Row> more) { std::move(more.begin(), more.end(), std::back_inserter(rows)); };
  append(offline::command_rows(app, std::move(offline)));
  append(signin::command_rows(app));
  append(local_ai::command_rows(app, std::move(local_ai)));
  append(local::command_rows(std::move(folders)));
  append(updates::command_rows(std::move(updates)));
  return rows;
}

}  // namespace

void set_request_bodies(desktop::WindowOptions& window) {
  window.body_schemes.clear();
  window.max_request_body = 0;
  if (window.label == desktop::kMainLabel) {
    window.max_request_body = ipc::kMaxCommandBody;
  } else if (window.label == desktop::kVuroLabel || window.label == desktop::kShareLabel) {
    window.body_schemes = {std::string(web::kBridgeScheme)};
    window.max_request_body = bridge::BC_BODY_MAX;
  }
}

App::App(desktop::Desktop& desktop, AppOptions options)
    : desktop_(desktop),
      // The App goes on the main thread and closes the gate first, so work that
      // runs through it runs with the App alive. The desktop outlives the App.
      gate_(os::MainGate::make([&desktop](std::function<void()> work) { desktop.post(std::move(work)); },
                               [&desktop] { return desktop.is_main_thread(); })),
      changes_(make_changes()),
      options_(std::move(options)),
      tasks_(std::make_shared<os::TaskPool>(options_.workers)),
      external_(make_external_gates(options_, *tasks_)),
      unprompted_decks_(std::make_unique<shell::HandOffGate>(
          options_.clock, options_.hand_off_timer ? options_.hand_off_timer : tasks_->timer())),
      offline_(std::make_shared<offline::OfflineStore>(options_.data_dir, options_.offline)),
      local_(make_deck_folders(*this, options_)),
      updates_(UpdatesWiring::make(*this, local_, options_.updates ? *options_.updates : builtin_updates_options(),
                                   options_.installer, options_.dialogs, options_.restart, options_.system_installed)),
      commands_(all_command_rows(*this, offline_, local_, updates_->shared_updates(), local_ai_)) {
  offline_->hash_on(tasks_->spawner());
  if (!options_.autostart) {
    options_.autostart = std::make_shared<os::XdgAutostart>(std::string(web::kIdentifier), std::string(web::kProductName),
                                                            os::self_executable());
  }
  settings_.set_schedule(
      [this](std::chrono::milliseconds delay, std::function<void()> fn) { (void)tasks_->after(delay, std::move(fn)); },
      options_.title_save_gap);
  bridge_ = std::make_unique<bridge::Bridge>(*this, bridge::BridgeOptions{});
  sign_in_ = make_sign_in();
  connect_deck_folders();
}

App::~App() {
  gate_->close();
  // Quit takes the windows off the screen first: nothing below may keep them up.
  for (const auto& label : desktop_.labels()) desktop_.close(label);
  quitting_->store(true);
  // Running tasks get a short grace, so none reads what is freed below; a probe
  // still waiting on the network after it is left unanswered rather than waited for.
  tasks_->abandon();
  stop_all_servers();
}

std::shared_ptr<const net::HttpClient> App::shared_http() {
  std::call_once(http_once_, [this] { http_ = std::make_shared<net::HttpClient>(version()); });
  return http_;
}

std::string_view App::version() const {
  return version_.empty() ? web::kVersion : std::string_view(version_);
}

void App::register_builtin_schemes() {
  desktop_.register_scheme(std::string(web::kAppScheme),
                           [](desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder) {
                             responder->respond(serve_launcher_file(request));
                           });
  desktop_.set_command_handler(
      [this](desktop::CommandCall call, std::shared_ptr<desktop::CommandResponder> responder) {
        ipc::serve_call(commands_, options_.hosts, *tasks_, gate_, std::move(call), std::move(responder));
      });
  desktop_.register_scheme(std::string(web::kBridgeScheme),
                           [this](desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder) {
                             bridge_->serve_bridge(std::move(request), std::move(responder));
                           });
}

std::string App::settings_view_json() {
  auto enabled = options_.autostart->is_enabled();
  return shell::settings_view_json(settings_.current(), enabled.ok() && *enabled, version());
}

Result<void> App::apply_shortcuts() {
  if (!options_.shortcuts) return {};
  const Settings current = settings_.current();
  return shell::apply_shortcuts(
      *options_.shortcuts, current.shortcutsEnabled,
      {current.shortcuts.next, current.shortcuts.prev, current.shortcuts.blackout},
      [this](const desktop::Accelerator& pressed) {
        // Read the texts at each press so a later change needs no re-registration.
        const Settings now = settings_.current();
        on_global_shortcut(desktop_, pressed, {now.shortcuts.next, now.shortcuts.prev, now.shortcuts.blackout});
      });
}

desktop::WindowOptions App::window_options(std::string label, std::string url) {
  desktop::WindowOptions w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = std::string(web::kProductName);
  w.page_script = shell_shim_script(version(), options_.hosts.vuro_host.href());
  w.on_navigation = [this, label = w.label](const std::string& target, const desktop::NavigationStarter&) {
    return on_navigation(label, target);
  };
  w.on_page_load = [this](const std::string& l, const std::string& u, desktop::LoadEvent e) { on_page_load(l, u, e); };
  w.may_show = [this, label = w.label](const std::string& u) { return may_show(label, u); };
  w.may_frame = [this, label = w.label](const std::string& u) { return may_frame(label, u); };
  // The program's own load of a deck-host page keeps starting again, when a page's
  // ask drops it, for as long as the main window waits for such a page.
  w.own_load_wait = options_.host_page_wait;
  w.on_new_window = [this, label = w.label](const std::string& target, const desktop::NavigationStarter& starter) {
    on_new_window(label, target, starter);
  };
  // Only the main window's pages use local AI: a page that goes takes its requests with it.
  w.on_page_replaced = [this](const std::string& l) {
    if (l != desktop::kMainLabel) return;
    ++main_page_;
    distrusted_.page.clear();
    local_ai_->page_replaced();
    end_host_page_wait();  // the page answered
  };
  set_request_bodies(w);
  return w;
}

Result<void> App::setup() {
  // The version every reader sees: About, start-up line, page script, user agent.
  std::call_once(version_once_, [this] { version_ = std::string(web::kVersion); });
  updates_->use_http(shared_http());

  settings_.load(options_.data_dir / shell::SETTINGS_FILE);
  remove_stale_temporaries();

  desktop_.set_menu(app_menu(), [this](const std::string& id) { on_app_menu_event(*this, id); });
  setup_tray();

  if (auto built = build_main_window(web::launcher_url(std::nullopt).href()); !built) return built;
  load_saved_decks();

  log::out_line("[deck] " + std::string(web::kProductName) + " " + std::string(version()) + " \u2014 host " +
                options_.hosts.vuro_host.href());

  setup_links();
  if (auto shortcuts = apply_shortcuts(); !shortcuts) log::deck(shortcuts.message());
  // Automatic checks, unless VURO_NO_UPDATES turned them off (builtin_updates_options).
  updates().start_background();
  set_up_ = true;
  for (auto& held : std::exchange(held_handovers_, {})) on_second_instance(held, {});
  return {};
}

void App::remove_stale_temporaries() {
  tasks().spawn([dir = options_.data_dir, store = offline_] {
    auto removed = os::remove_stale_temporaries(
        dir, {shell::SETTINGS_FILE, local::kFolderListFile, desktop::kWindowStateFile});
    for (auto& path : store->remove_stale_temporaries()) removed.push_back(std::move(path));
    if (removed.empty()) return;
    log::deck("removed " + std::to_string(removed.size()) + " temporary file" + (removed.size() == 1 ? "" : "s") +
              " that an earlier run's unfinished writes left in " + os::escape_controls(dir.string()));
  });
}

void App::on_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  // A later start may reach us before setup has built the main window: building it
  // here would make setup's own fail and end this, the first, start.
  if (!set_up_) {
    held_handovers_.push_back(args);
    return;
  }
  take_links(args);
  show_main();
}

// ---- windows ----

void App::open_vuro_window(const url::Url& url) {
  if (!is_vuro_url(url, options_.hosts, local_ports_)) return;
  // Find-or-build runs on the main thread in posting order, so of two quick
  // requests the last one is the deck that ends up shown.
  gate_->post([this, href = url.href()] { build_or_show_vuro_window(href); });
}

void App::open_asked_deck(const url::Url& url, bool person) {
  const auto now = options_.clock ? options_.clock() : std::chrono::steady_clock::now();
  const bool repeat = shell::repeats_deck_ask(desktop_.url(desktop::kVuroLabel), url.href(), last_deck_ask_, now);
  last_deck_ask_ = shell::DeckAsk{url.href(), now};
  if (repeat) return;
  if (person) return open_vuro_window(url);
  if (!is_vuro_url(url, options_.hosts, local_ports_)) return;
  // The gate may launch on its timer's thread: the deck goes through the main gate,
  // which drops it once quitting has begun.
  // It goes with the page that asked: one the main window has left by its turn loads nothing.
  (void)unprompted_decks_->hand_off([this, gate = gate_, href = url.href(), page = main_page_]() -> Result<void> {
    gate->post([this, href, page] {
      if (page == main_page_) {
        build_or_show_vuro_window(href);
      } else {
        log::deck("dropped a deck the main window's page asked for: that page has gone");
      }
    });
    return {};
  });
}

void App::build_or_show_vuro_window(const std::string& url) {
  const auto label = desktop::kVuroLabel;
  if (desktop_.has_window(label)) {
    desktop_.navigate(label, url);
    bring_forward(label);
    return;
  }
  if (auto built = desktop_.create_window(vuro_window_options(url)); !built) {
    log::deck("could not open the deck window: " + built.message());
  }
}

desktop::WindowOptions App::vuro_window_options(std::string url) {
  auto w = window_options(std::string(desktop::kVuroLabel), std::move(url));
  set_window_size(w, {web::kVuroWidth, web::kVuroHeight, web::kVuroMinWidth, web::kVuroMinHeight});
  w.focus = true;
  w.menu_bar = true;
  w.keep_warm = true;  // the next deck then starts no web process while its server starts
  w.on_event = [this](const std::string& l, desktop::WindowEvent e) { on_vuro_window_event(l, e); };
  return w;
}

void App::prepare_vuro_window() {
  if (!desktop_.has_window(desktop::kVuroLabel)) desktop_.prepare_window(vuro_window_options(""));
}

void App::on_vuro_window_event(const std::string& label, desktop::WindowEvent event) {
  if (event != desktop::WindowEvent::Destroyed) return;
  desktop_.close(desktop::kShareLabel);
  window_home_.forget(label);
}

Result<void> App::build_main_window(const std::string& page) {
  auto main = window_options(std::string(desktop::kMainLabel), page);
  set_window_size(main, {web::kMainWidth, web::kMainHeight, web::kMainMinWidth, web::kMainMinHeight});
  main.focus = false;
  main.menu_bar = true;
  main.on_navigation = [this](const std::string& target, const desktop::NavigationStarter& starter) {
    return on_main_navigation(target, starter);
  };
  main.on_any_navigation = [this](const std::string& target, const desktop::NavigationStarter& starter) {
    return on_any_main_navigation(target, starter);
  };
  main.on_event = [this](const std::string&, desktop::WindowEvent e) {
    if (e == desktop::WindowEvent::Focused) updates().on_focus();
    // Its page went with it (closed, or quitting closes every window): so do its model requests.
    if (e == desktop::WindowEvent::Destroyed) local_ai_->page_replaced();
  };
  return desktop_.create_window(std::move(main));
}

App::MainWindow App::ensure_main_window(const std::string& page) {
  if (desktop_.has_window(desktop::kMainLabel)) return MainWindow::Existing;
  if (auto built = build_main_window(page); !built) {
    log::deck("could not open the main window: " + built.message());
    return MainWindow::Missing;
  }
  return MainWindow::Built;
}

void App::main_window_to(const std::string& url) {
  if (ensure_main_window(url) == MainWindow::Existing) desktop_.navigate(desktop::kMainLabel, url);
}

void App::show_main() {
  const auto label = desktop::kMainLabel;
  if (ensure_main_window(web::launcher_url(std::nullopt).href()) == MainWindow::Missing) return;
  bring_forward(label);
}

void App::bring_forward(std::string_view label) {
  desktop_.unminimize(label);
  desktop_.show(label);
  desktop_.focus(label);
}

void App::main_to_launcher(std::optional<std::string> next) {
  main_window_to(web::launcher_url(std::move(next)).href());
}

std::optional<std::string> App::focused_window() const {
  for (const auto& label : desktop_.labels()) {
    if (desktop_.is_focused(label)) return label;
  }
  if (desktop_.has_window(desktop::kMainLabel)) return std::string(desktop::kMainLabel);
  return std::nullopt;
}

// ---- events ----

void App::open_external(std::string_view window_label, bool top_document, std::string text) {
  open_external({window_label, top_document ? shell::Asker::TopDocument : shell::Asker::Frames}, std::move(text));
}

void App::open_external(shell::HandOffFrom asker, std::string text) { (void)external_->open(asker, std::move(text)); }

bool App::set_recent_title(const url::Url& page, std::string_view title) {
  return shell::set_recent_title(settings_, page, title);
}

// ---- navigation and page-load policy ----

bool App::on_main_navigation(const std::string& text, const desktop::NavigationStarter& starter) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return false;
  auto decision = main_window_navigation(*parsed, options_.hosts, local_ports_, starter);
  if (auto distrust = shell::distrust_asker(*parsed, starter, options_.hosts, local_ports_)) {
    note_distrust(*distrust);
  }
  run_actions(desktop::kMainLabel, decision.actions);
  return decision.allow;
}

void App::note_distrust(const shell::Distrust& distrust) {
  if (distrust.page_only) {
    distrusted_.page.insert(distrust.asker);
    return;
  }
  if (!distrusted_.session.insert(distrust.asker).second) return;
  const std::string who = distrust.asker.empty() ? "a page that sends no Referer" : distrust.asker;
  log::deck(who + " sent the main window away without a click: its navigations without a click are refused " +
            "from now on");
}

bool App::on_any_main_navigation(const std::string& text, const desktop::NavigationStarter& starter) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return false;
  auto decision =
      shell::any_frame_navigation(desktop::kMainLabel, *parsed, options_.hosts, local_ports_, starter, distrusted_);
  run_actions(desktop::kMainLabel, decision.actions);
  return decision.allow;
}

bool App::on_navigation(std::string_view label, const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return false;
  auto decision = navigation_policy(*parsed);
  run_actions(label, decision.actions);
  return decision.allow;
}

void App::on_new_window(std::string_view label, const std::string& text, const desktop::NavigationStarter& starter) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return;
  if (!starter.person) {
    log::deck("refused a new window of " + parsed->origin() + " that a page of the " + std::string(label) +
              " window asked for without a click");
    return;
  }
  if (shell::new_window_place(*parsed, starter, options_.hosts, local_ports_) == shell::NewWindowPlace::DeckWindow) {
    return open_asked_deck(*parsed, true);
  }
  // A saved deck's print page the browser would be refused prints in a window of ours, as on a plain click.
  if (starter.new_window && print_in_window(label, parsed->href())) return;
  open_external({label, shell::Asker::Frames}, parsed->href());
}

void App::on_page_load(const std::string& label, const std::string& text, desktop::LoadEvent event) {
  if (event == desktop::LoadEvent::Finished && debug_enabled()) {
    log::deck("page loaded in " + label + ": " + signin::loggable_address(text));
  }
  auto parsed = url::Url::parse(text);
  if (label == desktop::kMainLabel) {
    if (parsed) {
      wait_for_host_page(label, *parsed, event);
    } else {
      end_host_page_wait();
    }
  }
  if (event == desktop::LoadEvent::Refused) return on_refused_redirect(label);
  if (!parsed) return;
  if (event == desktop::LoadEvent::Unreachable) return on_unreachable(label, *parsed);
  auto actions = page_load_actions(label, *parsed, event, options_.hosts, local_ports_);
  if (event == desktop::LoadEvent::Started) {
    home_before_load_[label] = window_home_.get(label);
  } else if (event == desktop::LoadEvent::Finished) {
    home_before_load_.erase(label);
  } else if (event == desktop::LoadEvent::Redirected) {
    // A load that started on an accepted page and was redirected away must not
    // leave its first address behind as the home: going back there would only
    // redirect again.
    if (auto before = home_before_load_.find(label); sends_away(actions, label) && before != home_before_load_.end()) {
      if (before->second) {
        window_home_.remember(label, *before->second);
      } else {
        window_home_.forget(label);
      }
    }
  }
  run_actions(label, actions);
}

void App::wait_for_host_page(const std::string& label, const url::Url& page, desktop::LoadEvent event) {
  using desktop::LoadEvent;
  const bool waits = (event == LoadEvent::Started || event == LoadEvent::Redirected) &&
                     web::is_vuro_host_origin(page, options_.hosts);
  if (!waits) return end_host_page_wait();
  // A redirect within the host keeps the wait that its load started.
  if (event == LoadEvent::Redirected && host_page_.page) {
    host_page_.page = page;
    return;
  }
  end_host_page_wait();
  host_page_.page = page;
  host_page_.timer = tasks_->after(options_.host_page_wait, [this, gate = gate_, serial = host_page_.serial, label] {
    // The gate drops this once quitting has begun, so the App is alive when it runs.
    gate->post([this, serial, label] {
      if (serial != host_page_.serial || !host_page_.page) return;
      const url::Url page = *host_page_.page;
      end_host_page_wait();
      log::deck("the deck host gave no answer for " + signin::loggable_address(page.href()) + " in time");
      on_unreachable(label, page);
    });
  });
}

void App::end_host_page_wait() {
  if (host_page_.timer != 0) (void)tasks_->cancel(host_page_.timer);
  host_page_ = {host_page_.serial + 1, std::nullopt, 0};
}

void App::on_refused_redirect(const std::string& label) {
  // The load's first address only leads where this window may not go: it is no
  // home. The window returns to the page it had before, which it may show.
  std::optional<url::Url> before = window_home_.get(label);
  if (auto it = home_before_load_.find(label); it != home_before_load_.end()) {
    before = it->second;
    home_before_load_.erase(it);
  }
  if (before) {
    window_home_.remember(label, *before);
  } else {
    window_home_.forget(label);
  }
  run_actions(label, refused_redirect_actions(label, before));
}

void App::on_unreachable(const std::string& label, const url::Url& failed) {
  std::optional<url::Url> before;
  if (auto it = home_before_load_.find(label); it != home_before_load_.end()) {
    before = it->second;
    home_before_load_.erase(it);
  }
  run_actions(label, shell::unreachable_load_actions(label, failed, before, options_.hosts));
}

void App::run_actions(std::string_view label, const std::vector<Action>& actions) {
  for (const Action& action : actions) {
    switch (action.step) {
      case Step::OpenVuroWindow:
        if (auto target = url::Url::parse(action.url)) open_asked_deck(*target, action.person);
        break;
      case Step::Remember:
        if (auto target = url::Url::parse(action.url)) window_home_.remember(action.label, *target);
        break;
      case Step::RecordRecent:
        if (auto target = url::Url::parse(action.url); target && record_recent(settings_, *target)) {
          changes()->changed(os::Topic::recent);
        }
        break;
      case Step::MainTakes:
        main_window_to(action.url);
        break;
      case Step::ShowMain:
        show_main();
        break;
      case Step::SendBack:
        send_back(action.label.empty() ? label : std::string_view(action.label));
        break;
      case Step::Log:
        log::deck(action.text);
        break;
      case Step::OpenExternal:
        // Where a window's page goes, and mailto navigations, may be any frame's doing.
        open_external({action.label.empty() ? label : std::string_view(action.label), shell::Asker::Frames},
                      action.url);
        break;
    }
  }
}

bool App::may_show(std::string_view label, const std::string& text) const {
  auto parsed = url::Url::parse(text);
  if (!parsed) return false;
  // The page belongs here unless the page-load policy would send this window away from it.
  return !sends_away(page_load_actions(label, *parsed, desktop::LoadEvent::Started, options_.hosts, local_ports_),
                     label);
}

bool App::may_frame(std::string_view label, const std::string& text) const {
  auto parsed = url::Url::parse(text);
  if (parsed && shell::may_frame(label, *parsed, options_.hosts)) return true;
  log::deck("refused a page of the deck host other than the dashboard in a frame of the " + std::string(label) +
            " window");
  return false;
}

void App::send_back(std::string_view label) {
  if (auto home = window_home_.get(label)) {
    desktop_.navigate(label, home->href());
  } else if (label == desktop::kMainLabel) {
    desktop_.navigate(label, web::launcher_url(std::nullopt).href());
  } else {
    desktop_.close(label);
  }
}

}  // namespace vuro::app
