#include "offline/commands.hpp"

#include "desktop/desktop.hpp"
#include "offline/server.hpp"
#include "offline/store.hpp"
#include "os/log.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/dispatch.hpp"
#include "shell/events.hpp"
#include "url/url.hpp"

namespace vuro::offline {
namespace {

const nlohmann::json* payload_of(const shell::Call& call) { return call.payload ? &*call.payload : nullptr; }

// After a change on disk: the index is already reloaded; the tray and the pages follow.
void announce(shell::App& app, OfflineStore& store) {
  store.refresh_tray();
  emit_offline(app, store);
}

}  // namespace

void emit_offline(shell::App& app, const OfflineStore& store) {
  // The records keep their declared key order, so the payload is written here.
  std::string script = shell::emit_script("offline", store.list_json());
  desktop::Desktop& desktop = app.desktop();
  desktop.post([&desktop, script = std::move(script)]() mutable {
    if (desktop.has_window(desktop::kMainLabel)) desktop.evaluate(desktop::kMainLabel, std::move(script));
  });
}

void offline_list(shell::App&, OfflineStore& store, const shell::Call&, shell::Reply& reply) {
  reply.json(store.list_json());
}

void offline_begin(shell::App&, OfflineStore& store, const shell::Call& call, shell::Reply& reply) {
  constexpr std::string_view kCommand = "offline_begin";
  auto member = shell::read_member(payload_of(call), kCommand, "manifest");
  if (!member) return reply.error(member.message());
  auto manifest = read_manifest(**member);
  if (!manifest) return reply.error(shell::invalid_args("manifest", kCommand, manifest.message()));
  auto staged = store.begin(*manifest);
  if (!staged) return reply.error(staged.message());
  reply.json(nlohmann::json(*staged).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void offline_put(shell::App&, OfflineStore& store, const shell::Call& call, shell::Reply& reply) {
  if (call.payload) return reply.error("Send the file as raw bytes.");
  auto request = read_put_request(call.headers);
  if (!request) return reply.error(request.message());
  auto stored = store.put(*request, call.body);
  if (!stored) return reply.error(stored.message());
  reply.json("null");
}

void offline_commit(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply) {
  constexpr std::string_view kCommand = "offline_commit";
  auto id = shell::read_string(payload_of(call), kCommand, "vuro");
  if (!id) return reply.error(id.message());
  auto version = shell::read_u32(payload_of(call), kCommand, "version");
  if (!version) return reply.error(version.message());
  auto saved = store.commit(*id, *version);
  if (!saved) return reply.error(saved.message());
  announce(app, store);
  reply.json(vuro_summary(*saved).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void offline_remove(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply) {
  auto id = shell::read_string(payload_of(call), "offline_remove", "vuro");
  if (!id) return reply.error(id.message());
  const std::string before = store.list_json();
  auto removed = store.remove(*id);
  // A removal cut short can still have taken the deck out of the list.
  if (removed || store.list_json() != before) announce(app, store);
  if (!removed) return reply.error(removed.message());
  reply.json("null");
}

void offline_present(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply) {
  constexpr std::string_view kCommand = "offline_present";
  auto id = shell::read_string(payload_of(call), kCommand, "vuro");
  if (!id) return reply.error(id.message());
  auto view = shell::read_string(payload_of(call), kCommand, "view");
  if (!view) return reply.error(view.message());
  auto address = present_vuro(app, store, *id, *view);
  if (!address) return reply.error(address.message());
  reply.json(nlohmann::json(*address).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::string> present_vuro(shell::App& app, OfflineStore& store, std::string_view id, std::string_view view) {
  std::optional<Meta> found;
  for (Meta& meta : store.saved_metas()) {
    if (meta.id == id) {
      found = std::move(meta);
      break;
    }
  }
  if (!found) return fail("That deck isn't saved on this computer.");
  auto port = store.ensure_server([&app](uint16_t p) { app.local_ports().allow(p); });
  if (!port) return port.error();
  std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/@" + found->handle + "/" + found->slug + "/";
  if (view == "presenter") address += "presenter";
  // The server serves only the program's own windows: the address carries the
  // run's secret, which the first load exchanges for a cookie and the clean address.
  address = keyed_address(address);
  if (auto parsed = url::Url::parse(address)) app.open_vuro_window(*parsed);
  return address;
}

}  // namespace vuro::offline
