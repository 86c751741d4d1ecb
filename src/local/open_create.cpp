// Opening an existing deck folder and creating a new one with the deck starter.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "local/command_lines.hpp"
#include "local/deck_folders.hpp"
#include "os/files.hpp"
#include "os/json.hpp"
#include "os/log.hpp"
#include "os/system_error.hpp"
#include "os/tasks.hpp"
#include "os/utf8.hpp"

namespace vuro::local {
namespace {

constexpr std::string_view kEnginePackage = "@ombri/vuro";

// Gives the picker flag back on every way out.
struct ChoosingGuard {
  explicit ChoosingGuard(std::atomic<bool>* flag) : flag(flag) {}
  ChoosingGuard(const ChoosingGuard&) = delete;
  ChoosingGuard& operator=(const ChoosingGuard&) = delete;
  std::atomic<bool>* flag;
  void release() {
    if (flag != nullptr) flag->store(false);
    flag = nullptr;
  }
  ~ChoosingGuard() { release(); }
};

bool has_key(const nlohmann::json& root, const char* member, std::string_view key) {
  auto it = root.find(member);
  return it != root.end() && it->is_object() && it->contains(key);
}

bool holds_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A chosen folder that can't be reached (a path typed in the chooser that names
// nothing, say). Pages may read the sentence, so it names the folder by its own
// name only, after what failed; the log line has the whole path as chosen.
Error chosen_folder_error(std::string_view failed, const std::filesystem::path& picked, const std::error_code& ec) {
  std::filesystem::path named = picked.lexically_normal();
  if (named.filename().empty()) named = named.parent_path();  // "/talks/" is talks
  const std::string name = os::display_name(named.filename().string(), kTrustNameChars, os::Quotes::drop);
  const std::string folder = name.empty() ? "the folder you chose" : "the folder \u201C" + name + "\u201D";
  Error error = os::path_error(os::errno_sentence(std::string(failed) + " " + folder + ": ", ec.value()),
                               "couldn't reach the chosen folder", picked, ec.value());
  log::deck(os::escape_controls(error.detail));
  return error;
}

}  // namespace

Result<void> check_vuro_folder(const std::filesystem::path& folder) {
  auto text = os::read_file(folder / "package.json", size_t{4} << 20);
  auto json = text ? os::parse_json(*text) : Result<nlohmann::json>(text.error());
  if (!json) return fail("This folder has no package.json — choose the folder your vuro.mdx is in.");
  const nlohmann::json& root = *json;
  if (root.is_object()) {
    if (has_key(root, "dependencies", kEnginePackage) || has_key(root, "devDependencies", kEnginePackage)) return {};
    auto scripts = root.find("scripts");
    if (scripts != root.end() && scripts->is_object()) {
      auto dev = scripts->find("dev");
      if (dev != scripts->end() && dev->is_string()) return {};
    }
  }
  return fail("This folder doesn't look like an Ombri deck (no @ombri/vuro dependency and no dev script).");
}

bool valid_deck_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void DeckFolders::open_asking_first(std::function<void(std::function<Result<std::string>()>)> to_pool) {
  if (choosing_.exchange(true)) return to_pool([] { return Result<std::string>(fail(std::string(kAlreadyChoosing))); });
  // Held until the trust question is answered; dropped unanswered, it still gives the flag back.
  auto guard = std::make_shared<ChoosingGuard>(&choosing_);
  desktop::FolderDialog dialog;
  dialog.title = "Open a deck folder";
  services_->choose_folder(dialog, [self = shared_from_this(), guard,
                                    to_pool = std::move(to_pool)](std::optional<std::filesystem::path> picked) {
    auto answer = [&to_pool](Result<std::string> result) {
      to_pool([result = std::move(result)] { return result; });
    };
    if (!picked) return answer(std::string("null"));
    // The folder the user has just chosen: its name and package.json are read here,
    // as the trust question shows them.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(*picked, ec);
    if (ec) return answer(chosen_folder_error("Couldn't open", *picked, ec));
    if (auto deck = check_vuro_folder(canonical); !deck) return answer(deck.error());
    auto remember = [self, canonical] { return self->remember_opened(canonical); };
    if (!self->needs_trust_when_opened(canonical.string())) {
      guard->release();
      return to_pool(remember);
    }
    self->services_->ask(trust_question(canonical), [guard, remember, to_pool](bool yes) {
      guard->release();
      if (!yes) return to_pool([] { return Result<std::string>(std::string("null")); });
      to_pool(remember);
    });
  });
}

bool DeckFolders::needs_trust_when_opened(const std::string& path) const {
  return !listed_trust(path).value_or(false);
}

Result<std::string> DeckFolders::remember_opened(const std::filesystem::path& canonical) {
  const std::string path = canonical.string();
  const uint64_t now = os::now_ms();
  const std::string name = vuro_name(canonical);
  auto saved = folders_.update([&](std::vector<Folder>& list) {
    uint64_t added_at = now;
    for (const Folder& f : list) {
      if (f.path == path) added_at = f.added_at;
    }
    std::erase_if(list, [&](const Folder& f) { return f.path == path; });
    list.push_back({path, name, true, added_at, now});
  });
  if (!saved) return saved.error();
  services_->changes()->changed(os::Topic::folders);
  auto row = folders_.row_json(*registry_, path);
  return row ? *row : std::string("null");
}

void DeckFolders::create_asking_first(const std::string& name,
                                      std::function<void(std::function<Result<std::string>()>)> to_pool) {
  auto refuse = [&to_pool](std::string sentence) {
    to_pool([sentence = std::move(sentence)] { return Result<std::string>(fail(sentence)); });
  };
  if (!valid_deck_name(name)) return refuse("Use lowercase letters, digits and dashes for the deck's folder name.");
  // Looks the runtime up in PATH (a few stats), so no picker is shown without one.
  auto runtime = runtime_for(std::nullopt);
  if (!runtime) return refuse(std::string(kNoRuntime));
  if (choosing_.exchange(true)) return refuse(std::string(kAlreadyChoosing));
  auto guard = std::make_shared<ChoosingGuard>(&choosing_);
  desktop::FolderDialog dialog;
  dialog.title = "Where should the new deck go?";
  dialog.accept_label = "Choose";
  dialog.may_create = true;
  services_->choose_folder(dialog, [self = shared_from_this(), guard, name, runtime = *runtime,
                                    to_pool = std::move(to_pool)](std::optional<std::filesystem::path> picked) {
    guard->release();  // the starter may run while another folder is chosen
    if (!picked) return to_pool([] { return Result<std::string>(fail("Cancelled.")); });
    to_pool([self, name, runtime, parent = *picked] { return self->create_in(parent, name, runtime); });
  });
}

Result<std::string> DeckFolders::create_in(const std::filesystem::path& picked, const std::string& name,
                                           const Runtime& runtime) {
  std::error_code ec;
  auto parent = std::filesystem::canonical(picked, ec);
  if (ec) return chosen_folder_error("Couldn't create " + name + " in", picked, ec);
  const auto target = parent / name;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    std::filesystem::directory_iterator it(target, ec);
    // The page gets the folder's name only; local paths stay out of sentences.
    if (ec || it != std::filesystem::directory_iterator()) {
      return fail("A folder named " + name + " already exists there and isn't empty.");
    }
  }
  const std::string key = target.string();
  // A stop of this path still ending would set "stopped" over the new record.
  registry_->finish_pending_stops(key);
  // Two creations of one folder never run the starter into it together.
  if (!registry_->renew(key)) return fail("That deck is already being created.");
  const uint64_t stops = registry_->stops(key);
  registry_->set_phase(key, Phase::Creating);
  registry_->append_log(key, "Creating " + key + " …");
  auto ran = run_logged(key, scaffold_command(runtime, name, options_.env("PATH")), parent, stops);
  if (registry_->stopped_since(key, stops)) return fail(std::string(kStoppedBeforeCreated));
  if (!ran) {
    registry_->set_phase(key, Phase::Error, ran.message());
    return ran.error();
  }
  if (!holds_regular_file(target / "package.json")) {
    std::string sentence = "The scaffolder finished but left no package.json.";
    registry_->set_phase(key, Phase::Error, sentence);
    return fail(std::move(sentence));
  }
  if (auto saved = folders_.remember(key, name, os::now_ms()); !saved) {
    registry_->set_phase(key, Phase::Error, saved.message());
    return saved.error();
  }
  registry_->set_phase(key, Phase::Idle);
  registry_->append_log(key, "✓ Created. Press Present to install its packages and start it.");
  auto row = folders_.row_json(*registry_, key);
  if (!row) return fail("The new deck vanished from the list.");
  return *row;
}

}  // namespace vuro::local
