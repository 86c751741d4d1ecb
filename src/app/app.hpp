#pragma once
// The application: builds the shell's shared state, the feature modules and the
// command table from their rows, registers the schemes, and gives each module
// the narrow services it asks for. One instance lives for the whole process;
// tests build their own around the fake desktop.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates_wiring.hpp"
#include "bridge/services.hpp"
#include "desktop/desktop.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/global_shortcuts.hpp"
#include "desktop/tray.hpp"
#include "ipc/channel.hpp"
#include "ipc/table.hpp"
#include "local_ai/commands.hpp"
#include "local/deck_folders.hpp"
#include "net/http.hpp"
#include "offline/commands.hpp"
#include "offline/store.hpp"
#include "os/autostart.hpp"
#include "os/changes.hpp"
#include "os/main_gate.hpp"
#include "os/result.hpp"
#include "os/tasks.hpp"
#include "shell/commands.hpp"
#include "shell/external.hpp"
#include "shell/policy.hpp"
#include "shell/settings.hpp"
#include "tray/clicks.hpp"
#include "signin/commands.hpp"
#include "url/url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::bridge {
class Bridge;
}  // namespace vuro::bridge

namespace vuro::app {

// Hands a URL to the system's handler (xdg-open in the real program).
using Opener = std::function<Result<void>(const std::string& url)>;

// Which scheme requests with a body the window's pages may send: the main
// window's pages, up to a command's largest body; deck and share windows only the
// bridge's small "bc" bodies; any other window none.
void set_request_bodies(desktop::WindowOptions& window);

// What the shell is built from.
struct AppOptions {
  web::Hosts hosts;
  std::filesystem::path data_dir;  // the application data folder
  Opener opener;                   // defaults to os::open_with_system
  // Async runtime threads: four for the program's own tasks and one for each open
  // local AI request, whose start and long-poll reads wait on the network.
  unsigned workers = 4 + local_ai::MAX_OPEN_AI_REQUESTS;
  std::shared_ptr<os::Autostart> autostart;             // launch at login
  std::shared_ptr<desktop::GlobalShortcuts> shortcuts;  // system-wide presenter keys
  offline::StoreOptions offline;                        // quotas and the offline server's port
  std::shared_ptr<desktop::Dialogs> dialogs;            // native message and folder dialogs
  std::optional<updates::UpdatesOptions> updates;       // default: builtin_updates_options()
  std::shared_ptr<updates::Installer> installer;        // default: the running program's folder
  bool system_installed = false;  // installed by the install rules: the system's package manager updates it
  Restart restart;                                      // starts a freshly installed program
  std::shared_ptr<desktop::Tray> tray;                  // the notification-area icon; none: no icon
  std::vector<std::string> args;  // the first start's arguments, program path first (a link among them)
  // Makes this program the handler of its links; unset (tests): the desktop is left alone.
  std::function<Result<void>()> register_links;
  local::LocalOptions local;                            // deck folders (data_dir filled from above)
  // The monotonic clock of the gates to the system; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Sets the gates' timers (a waiting hand-off's turn); the task pool's when empty.
  shell::HandOffGate::Timer hand_off_timer;
  // Shows a folder in the file manager, blocking (local::reveal_folder when empty).
  std::function<Result<void>(const std::string& folder)> reveal;
  // The least time between two saves of deck titles to settings.json.
  std::chrono::milliseconds title_save_gap = shell::SAVE_GAP;
  // How long a deck-host page loading in the main window may go without an answer.
  std::chrono::milliseconds host_page_wait = shell::HOST_PAGE_WAIT;
};

// How long a print page's finished load stays quiet before it prints: its scripts lay
// the pages out once it has loaded.
inline constexpr std::chrono::milliseconds PRINT_SETTLE{1000};

// The real registration of the program's links for the user running it.
[[nodiscard]] std::function<Result<void>()> user_link_registration();

class App final : public shell::Services,
                  public offline::Services,
                  public bridge::Services,
                  public signin::Services,
                  public local_ai::Services {
 public:
  App(desktop::Desktop& desktop, AppOptions options);
  // Closes every window at once, then goes without waiting for running tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shared state.
  desktop::Desktop& desktop() override { return desktop_; }
  const web::Hosts& hosts() const override { return options_.hosts; }
  web::LocalPorts& local_ports() override { return local_ports_; }
  shell::WindowHome& window_home() { return window_home_; }
  // Decks saved for offline presenting and the loopback server that shows them.
  offline::OfflineStore& offline() { return *offline_; }
  shell::SettingsStore& settings() override { return settings_; }
  // Background work. Quitting does not wait for a running task, so a task owns
  // what it uses (copies, shared_ptr) and never reaches back into the App.
  os::TaskPool& tasks() { return *tasks_; }
  [[nodiscard]] std::shared_ptr<os::TaskPool> shared_tasks() const { return tasks_; }
  // The client for a task to hold: it stays valid after the App is gone.
  [[nodiscard]] std::shared_ptr<const net::HttpClient> shared_http() override;
  // Set once the App starts going away; a task left running checks it before answering.
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> quitting() const override { return quitting_; }
  // The program's version; set once by setup.
  std::string_view version() const override;
  os::Autostart& autostart() override { return *options_.autostart; }
  // The system-wide shortcut service; given once the desktop is up (before setup).
  void set_shortcuts(std::shared_ptr<desktop::GlobalShortcuts> shortcuts) { options_.shortcuts = std::move(shortcuts); }

  // The ports model servers on this computer may use, from the current settings (local_ai_wiring.cpp).
  [[nodiscard]] std::vector<uint16_t> model_ports() override;

  // The settings answer (settings_get and settings_set) as compact JSON.
  [[nodiscard]] std::string settings_view_json() override;
  // Makes the registered global shortcuts match the settings. Main thread.
  [[nodiscard]] Result<void> apply_shortcuts() override;
  // The desktop sign-in, shared with its tasks.
  [[nodiscard]] std::shared_ptr<signin::SignIn> sign_in() override { return sign_in_; }
  // Every command pages may call, built once from the modules' rows.
  const ipc::Table& commands() const { return commands_; }

  // Registers our schemes (built-in pages, the bridge) and the command channel. Call before run().
  void register_builtin_schemes();

  // The one-time start-up step, on the main thread once the loop runs.
  [[nodiscard]] Result<void> setup();
  // A later start handed over its arguments (program path first). Before setup has
  // made the main window it is held and carried out once setup is done. Main thread.
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

  // Windows.
  // Shows url in the deck window (built or re-shown); non-deck URLs are dropped. Any thread.
  void open_vuro_window(const url::Url& url) override;
  // Readies the deck window hidden, its web process started, for the next
  // open_vuro_window (a deck folder's server is starting). Main thread.
  void prepare_vuro_window();
  // The offline server's key for the windows' requests to its origin. Main thread.
  void key_windows(desktop::OriginKey key) override {
    keyed_origin_ = key.origin;
    desktop_.set_origin_key(std::move(key));
  }
  // [main] A saved deck's print page asked for from a page of its own origin opens in
  // the print window, which prints it once laid out and then closes (print_window.cpp).
  [[nodiscard]] bool print_in_window(std::string_view label, std::string_view link) override;
  // Unminimizes, shows and focuses the main window, built again on the launcher when it was closed. Main thread.
  void show_main() override;
  // Navigates the main window to the launcher, optionally with a next path; a closed main
  // window is built again there. Main thread.
  void main_to_launcher(std::optional<std::string> next = std::nullopt) override;
  // Label of the focused window, else "main" when it exists, else none. Main thread.
  std::optional<std::string> focused_window() const;

  // [any] The one sink features report changes and page events through: the tray
  // menu and the app menu's update item are rebuilt once per main-loop turn
  // however many changes it brings (tray_wiring.cpp). Tasks may hold it.
  [[nodiscard]] std::shared_ptr<os::ChangeSink> changes() const override;
  // [main] What the tray's clicks and menu use of the program (tray_wiring.cpp).
  tray::Services& tray_services();
  // [main] Puts a wrapper of its choosing around the tray's services (tests feed the menu so).
  void wrap_tray_services(const std::function<std::unique_ptr<tray::Services>(std::unique_ptr<tray::Services>)>& wrap);

  // Deck folders on this computer (list, phases, servers); shared with their tasks.
  local::DeckFolders& deck_folders() { return *local_; }
  // Ends every deck folder's development server and install, bounded: when the App goes, and
  // before an update replaces the program on disk. Any thread.
  void stop_all_servers();
  // [main] Presents a remembered deck folder on the task pool; done runs on the main
  // thread while the App lives (local_wiring.cpp).
  void present_folder_later(const std::string& path, std::function<void(Result<void>)> done);
  // Whether a deck folder's development server is running.
  [[nodiscard]] bool presenting_folder() const;
  // The native dialogs, or null when the program has none.
  [[nodiscard]] desktop::Dialogs* dialogs() const { return options_.dialogs.get(); }
  // Self-updating: checks, the status record and installs.
  updates::Updates& updates() { return updates_->updates(); }
  // The main loop has ended: saves the deck titles still held back, then installs a
  // downloaded update on the way out. Main thread.
  void on_exit() {
    settings_.flush();
    updates_->updates().on_exit();
  }

  // [any] The one way to the main thread: work posted through it runs while the
  // App lives and is dropped once quitting has begun. The handle outlives the App.
  [[nodiscard]] std::shared_ptr<os::MainGate> main_gate() const override { return gate_; }

  // Hands a link to the system browser or mail program (http, https, mailto only)
  // through the main window's top document's gate when it comes from there
  // (top_document), else the gate every other asker shares. Any thread.
  void open_external(std::string_view window_label, bool top_document, std::string text) override;
  // The same through the gate of asker; the program's own hand-offs (the sign-in's page) have theirs.
  void open_external(shell::HandOffFrom asker, std::string text);
  // [any] The gates to the system, chosen by asker (shell::HandOffFrom); tasks may hold them.
  [[nodiscard]] std::shared_ptr<shell::ExternalGates> external_gates() const { return external_; }
  // Gives the recent entry of the deck at page that title, saved within a second;
  // true when the list changed.
  bool set_recent_title(const url::Url& page, std::string_view title) override;

  // Window hooks, main thread.
  bool on_main_navigation(const std::string& url, const desktop::NavigationStarter& starter);
  bool on_any_main_navigation(const std::string& url, const desktop::NavigationStarter& starter);
  bool on_navigation(std::string_view label, const std::string& url);
  // A frame of the window asked for a new window, or a person for a link in one
  // (middle button, Ctrl or Shift): only a person's click opens it, where
  // shell::new_window_place says, a deck in the deck window and anything else
  // through the system's handler.
  void on_new_window(std::string_view label, const std::string& url, const desktop::NavigationStarter& starter);
  void on_page_load(const std::string& label, const std::string& url, desktop::LoadEvent event);
  // The main window's deck-host page load: waited for from its start until it
  // commits or ends; after options_.host_page_wait it counts as unanswered.
  void wait_for_host_page(const std::string& label, const url::Url& page, desktop::LoadEvent event);
  void end_host_page_wait();
  void on_vuro_window_event(const std::string& label, desktop::WindowEvent event);
  // Whether the window may show the page whose response just arrived (no side effects).
  [[nodiscard]] bool may_show(std::string_view label, const std::string& url) const;
  // Whether a frame inside the window's page may hold the document whose response just arrived.
  [[nodiscard]] bool may_frame(std::string_view label, const std::string& url) const;

  // The options every window starts from: page script and hooks.
  desktop::WindowOptions window_options(std::string label, std::string url) override;

  // The tray menu and the app menu's update item, rebuilt whole (the benches time it) from the current state. [main]
  void rebuild_menus();

 private:
  class Changes;
  // Builds the main window on page, with its menu bar and hooks.
  [[nodiscard]] Result<void> build_main_window(const std::string& page);
  // Whether the main window was already there, was built just now, or could not be built.
  enum class MainWindow { Existing, Built, Missing };
  // The main window, built as setup builds it, on `page`, when there is none: closing it while
  // another window stays open must not leave the program without a way back. Main thread.
  MainWindow ensure_main_window(const std::string& page);
  // Sends the main window to url, building it there when there is none. Main thread.
  void main_window_to(const std::string& url);
  void build_or_show_vuro_window(const std::string& url);
  // A deck the main window's pages navigated to: opened in the deck window unless it
  // shows that deck already and was asked for less than a gap ago; one that no
  // person asked for waits for its turn at unprompted_decks_. Main thread.
  void open_asked_deck(const url::Url& url, bool person);
  // Unminimizes, shows and focuses the window. Main thread.
  void bring_forward(std::string_view label);
  [[nodiscard]] desktop::WindowOptions vuro_window_options(std::string url);
  // The print window (print_window.cpp): built on a print page, or brought forward while
  // one is printing; each finished load waits PRINT_SETTLE before the print starts.
  void open_print_window(const std::string& url);
  [[nodiscard]] desktop::WindowOptions print_window_options(std::string url);
  void print_when_settled();
  void print_now(unsigned load);
  void print_ended(const Result<desktop::PrintEnd>& end);
  void on_refused_redirect(const std::string& label);
  // Refuses the asker's navigations without a click from now on; the first time, with a log line.
  void note_distrust(const shell::Distrust& distrust);
  // The window's load got no answer from the page's server.
  void on_unreachable(const std::string& label, const url::Url& failed);
  void run_actions(std::string_view label, const std::vector<shell::Action>& actions);
  void send_back(std::string_view label);
  // The tray (tray_wiring.cpp): the icon and its first menu, and what its clicks reach.
  void setup_tray();
  // Reads every meta.json on the pool once the main window is on its way; the
  // tray lists the saved decks from then on (tray_wiring.cpp).
  void load_saved_decks();
  // Removes on the pool the temporary files of the data folder's atomic writes
  // (settings, deck folder list, window state, saved decks' meta.json and
  // manifest.json) that a crash of an earlier run left. Only the start holding
  // the single-instance lock builds an App, so no other process writes them.
  void remove_stale_temporaries();
  // The program's links: the sign-in, registering the scheme, links of a start (signin_wiring.cpp).
  [[nodiscard]] std::shared_ptr<signin::SignIn> make_sign_in();
  void setup_links();
  void take_links(const std::vector<std::string>& args);
  // The first read of the deck folder list, on the task pool (local_wiring.cpp).
  void connect_deck_folders();
  [[nodiscard]] std::shared_ptr<Changes> make_changes();

  desktop::Desktop& desktop_;
  // The way to the main thread; closed first thing when the App goes.
  std::shared_ptr<os::MainGate> gate_;
  std::shared_ptr<Changes> changes_;
  AppOptions options_;
  // Shared with the tasks' own helpers (the updates'); abandoned when the App goes.
  std::shared_ptr<os::TaskPool> tasks_;
  // Every hand-off to the system (browser, mail, file manager), through the asker's gate.
  std::shared_ptr<shell::ExternalGates> external_;
  // Decks the main window's scripts ask for without a person: one load a gap,
  // the newest waiting, whatever the address.
  std::unique_ptr<shell::HandOffGate> unprompted_decks_;
  web::LocalPorts local_ports_;
  shell::WindowHome window_home_;
  // The origin whose requests the windows key (the offline server's), once it runs. Main thread.
  std::optional<std::string> keyed_origin_;
  // The print window's finished loads, so only the last one's settle prints; and
  // whether its print is under way. Main thread.
  unsigned print_loads_ = 0;
  bool printing_ = false;
  // The last deck the main window's pages asked for (open_asked_deck). Main thread.
  std::optional<shell::DeckAsk> last_deck_ask_;
  // Documents committed in the main window so far: a deck its page asked for
  // without a person goes with that page. Main thread.
  unsigned main_page_ = 0;
  // Askers whose navigations without a click sent the main window's page away,
  // refused at the decision (shell::distrust_asker). Main thread.
  shell::Distrusted distrusted_;
  // Each window's home as it was when its current load started (main thread).
  std::map<std::string, std::optional<url::Url>, std::less<>> home_before_load_;
  // The main window's load of a deck-host page still waiting for its first answer
  // (main thread): counted up whenever that wait ends, so a late timer finds it gone.
  struct HostPageWait {
    unsigned serial = 0;
    std::optional<url::Url> page;
    uint64_t timer = 0;
  } host_page_;
  shell::SettingsStore settings_;
  // Shared with the offline tasks, which may still run after the App is gone.
  std::shared_ptr<offline::OfflineStore> offline_;
  // Shared with the deck folder tasks; its servers are stopped when the App goes.
  std::shared_ptr<local::DeckFolders> local_;
  // Shared with the update tasks, which may still run after the App is gone.
  std::shared_ptr<UpdatesWiring> updates_;
  // Shared with the local AI tasks; its requests end with the main window's page.
  std::shared_ptr<local_ai::Proxy> local_ai_ = std::make_shared<local_ai::Proxy>();
  ipc::Table commands_;
  std::once_flag http_once_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
  std::string version_;
  std::once_flag version_once_;
  std::unique_ptr<tray::Services> tray_services_;
  std::shared_ptr<signin::SignIn> sign_in_;
  // Whether setup has finished; until then later starts' arguments wait here (main thread).
  bool set_up_ = false;
  std::vector<std::vector<std::string>> held_handovers_;
  // Last: stops and joins its workers before anything it uses goes.
  std::unique_ptr<bridge::Bridge> bridge_;
};

}  // namespace vuro::app
