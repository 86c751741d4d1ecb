#pragma once
// Self-updating inside the program: the updates' Services on top of App, the
// installer of the running program, and the one Updates object.
//
// Tasks the updates start hold this object, so it may outlive the App. It holds
// what it uses (the pool, the deck folders, the change notice) and reaches the
// App only through the main-thread gate: once the App has begun to go, whatever
// would reach it is dropped, and an install refuses because presenting can no
// longer be ruled out.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/dialogs.hpp"
#include "local/deck_folders.hpp"
#include "os/main_gate.hpp"
#include "os/tasks.hpp"
#include "tray/menu.hpp"
#include "updates/installer.hpp"
#include "updates/services.hpp"
#include "updates/updates.hpp"

namespace vuro::app {

class App;

// Ends this run and starts the program at the path; main.cpp's releases the
// single-instance guard first. Tests record the path instead.
using Restart = std::function<void(const std::filesystem::path& program)>;

// The running program's updates: the built-in endpoint and key, automatic
// checks unless VURO_NO_UPDATES is present (with any value).
[[nodiscard]] updates::UpdatesOptions builtin_updates_options();

// Where updating stands, for the tray's update item and the app menu's.
[[nodiscard]] tray::UpdateInfo tray_update_info(const updates::Updates& updates);

// The dialog as the desktop shows it.
[[nodiscard]] desktop::MessageDialog message_dialog(const updates::DialogRequest& request);

class UpdatesWiring final : public updates::Services, public std::enable_shared_from_this<UpdatesWiring> {
 public:
  // installer may be null (the running program's folder, a system package's copy
  // when system_installed); dialogs may be null (no dialog shows, each counts as refused).
  [[nodiscard]] static std::shared_ptr<UpdatesWiring> make(App& app, std::shared_ptr<local::DeckFolders> folders,
                                                           updates::UpdatesOptions options,
                                                           std::shared_ptr<updates::Installer> installer,
                                                           std::shared_ptr<desktop::Dialogs> dialogs, Restart restart,
                                                           bool system_installed = false);
  UpdatesWiring(const UpdatesWiring&) = delete;
  UpdatesWiring& operator=(const UpdatesWiring&) = delete;

  [[nodiscard]] updates::Updates& updates() { return *updates_; }
  // The updates for the command rows; holding it keeps this object alive.
  [[nodiscard]] std::shared_ptr<updates::Updates> shared_updates();
  // [any] The client the update tasks use, the App's own (given at setup).
  void use_http(std::shared_ptr<const net::HttpClient> client);

  // updates::Services.
  std::shared_ptr<os::ChangeSink> changes() const override { return changes_; }
  bool is_presenting() override;
  void stop_all_servers() override;
  void show_dialog(updates::DialogRequest request) override;
  void spawn(std::function<void()> work) override;
  void after(std::chrono::milliseconds delay, std::function<void()> work) override;
  uint64_t now_ms() override;
  const net::HttpClient& http() override;
  void restart(const std::filesystem::path& program) override;

 private:
  struct Token {};

 public:
  UpdatesWiring(Token, App& app, std::shared_ptr<local::DeckFolders> folders,
                std::shared_ptr<updates::Installer> installer, std::shared_ptr<desktop::Dialogs> dialogs,
                Restart restart);

 private:
  App* app_;  // reached only through the gate, so only while the App lives
  std::shared_ptr<os::MainGate> gate_;
  std::shared_ptr<os::ChangeSink> changes_;
  std::shared_ptr<os::TaskPool> tasks_;
  std::shared_ptr<local::DeckFolders> folders_;
  std::shared_ptr<updates::Installer> installer_;
  std::shared_ptr<desktop::Dialogs> dialogs_;
  Restart restart_;
  std::mutex http_mutex_;
  std::shared_ptr<const net::HttpClient> http_;  // kept once set: a task may hold the reference
  std::unique_ptr<updates::Updates> updates_;
};

}  // namespace vuro::app
