#include "offline/commands.hpp"

#include <utility>

#include "ipc/args.hpp"
#include "offline/server.hpp"
#include "offline/store.hpp"
#include "os/json.hpp"
#include "url/url.hpp"

namespace vuro::offline {
namespace {

// After a change on disk (the index is already reloaded), from a task: the menus
// and the pages follow on the main thread.
void announce(os::ChangeSink& changes, const OfflineStore& store) {
  changes.changed(os::Topic::offline);
  changes.emit("offline", store.list_json());
}

}  // namespace

void offline_list(OfflineStore& store, ipc::Reply& reply) { reply.json(store.list_json()); }

ipc::Work offline_begin(const std::shared_ptr<OfflineStore>& store, ipc::Call& call, ipc::Reply&) {
  // A manifest can be megabytes: it is decoded (and let go) on the task pool too.
  return [store, call = std::move(call)](ipc::Reply& reply) {
    constexpr std::string_view kCommand = "offline_begin";
    auto member = ipc::read_member(payload_of(call), kCommand, "manifest");
    if (!member) return reply.error(member.message());
    auto manifest = read_manifest(**member);
    if (!manifest) return reply.error(ipc::invalid_args("manifest", kCommand, manifest.message()));
    auto staged = store->begin(*manifest);
    if (!staged) return reply.error(staged.message());
    reply.json(os::dump_compact(nlohmann::json(*staged)));
  };
}

ipc::Work offline_put(const std::shared_ptr<OfflineStore>& store, ipc::Call& call, ipc::Reply& reply) {
  if (call.payload) {
    reply.error("Send the file as raw bytes.");
    return nullptr;
  }
  auto request = read_put_request(call.headers);
  if (!request) {
    reply.error(request.message());
    return nullptr;
  }
  // The body (up to a whole file, the page's sealed mapping) moves into the work;
  // the hashing and the writing happen there, and it is let go there too. Bodies
  // waiting for their deck's turn are bounded in front of the commands, by the
  // window's body budget, which holds each until its answer.
  return [store, request = std::move(*request), body = std::move(call.body)](ipc::Reply& reply) mutable {
    auto stored = store->put(request, body);
    body.reset();
    if (!stored) return reply.error(stored.message());
    reply.json("null");
  };
}

ipc::Work offline_commit(Services& app, const std::shared_ptr<OfflineStore>& store, const ipc::Call& call,
                         ipc::Reply& reply) {
  constexpr std::string_view kCommand = "offline_commit";
  auto id = ipc::read_string(payload_of(call), kCommand, "vuro");
  if (!id) {
    reply.error(id.message());
    return nullptr;
  }
  auto version = ipc::read_u32(payload_of(call), kCommand, "version");
  if (!version) {
    reply.error(version.message());
    return nullptr;
  }
  return [store, changes = app.changes(), id = std::move(*id), version = *version](ipc::Reply& reply) {
    auto saved = store->commit(id, version);
    if (!saved) return reply.error(saved.message());
    announce(*changes, *store);
    reply.json(os::dump_compact(vuro_summary(*saved)));
  };
}

ipc::Work offline_remove(Services& app, const std::shared_ptr<OfflineStore>& store, const ipc::Call& call,
                         ipc::Reply& reply) {
  auto id = ipc::read_string(payload_of(call), "offline_remove", "vuro");
  if (!id) {
    reply.error(id.message());
    return nullptr;
  }
  return [store, changes = app.changes(), id = std::move(*id)](ipc::Reply& reply) {
    const std::string before = store->list_json();
    auto removed = store->remove(id);
    // A removal cut short can still have taken the deck out of the list.
    if (removed || store->list_json() != before) announce(*changes, *store);
    if (!removed) return reply.error(removed.message());
    reply.json("null");
  };
}

void offline_present(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply) {
  constexpr std::string_view kCommand = "offline_present";
  auto id = ipc::read_string(payload_of(call), kCommand, "vuro");
  if (!id) return reply.error(id.message());
  auto view = ipc::read_string(payload_of(call), kCommand, "view");
  if (!view) return reply.error(view.message());
  auto address = present_vuro(app, store, *id, *view);
  if (!address) return reply.error(address.message());
  reply.json(os::dump_compact(nlohmann::json(*address)));
}

Result<std::string> present_vuro(Services& app, OfflineStore& store, std::string_view id, std::string_view view) {
  std::optional<Meta> found;
  for (Meta& meta : store.saved_metas()) {
    if (meta.id == id) {
      found = std::move(meta);
      break;
    }
  }
  if (!found) return fail("That deck isn't saved on this computer.");
  // The windows learn the key before any of them is shown the server's address.
  auto port = store.ensure_server([&app](uint16_t p) {
    app.local_ports().allow(p);
    app.key_windows({"http://127.0.0.1:" + std::to_string(p), std::string(kKeyHeader), run_secret()});
  });
  if (!port) return port.error();
  std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/@" + found->handle + "/" + found->slug + "/";
  if (view == "presenter") address += "presenter";
  if (auto parsed = url::Url::parse(address)) app.open_vuro_window(*parsed);
  return address;
}

std::vector<ipc::Row> command_rows(Services& services, std::shared_ptr<OfflineStore> store) {
  using ipc::Runs;
  Services* s = &services;
  // The rows hold the store shared: a task's work keeps it alive past quitting.
  return {
      // A task: early after start the list waits for the first read of every meta.json.
      {.name = "offline_list",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [store](ipc::Call&, ipc::Reply&) -> ipc::Work {
         return [store](ipc::Reply& reply) { offline_list(*store, reply); };
       }},
      {.name = "offline_begin",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [store](ipc::Call& call, ipc::Reply& reply) { return offline_begin(store, call, reply); },
       .max_args = kMaxManifestArgs},
      {.name = "offline_put",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [store](ipc::Call& call, ipc::Reply& reply) { return offline_put(store, call, reply); }},
      {.name = "offline_commit",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [s, store](ipc::Call& call, ipc::Reply& reply) { return offline_commit(*s, store, call, reply); }},
      {.name = "offline_remove",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [s, store](ipc::Call& call, ipc::Reply& reply) { return offline_remove(*s, store, call, reply); }},
      {.name = "offline_present",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Inline,
       .handler = [s, store](const ipc::Call& call, ipc::Reply& reply) { offline_present(*s, *store, call, reply); }},
  };
}

}  // namespace vuro::offline
