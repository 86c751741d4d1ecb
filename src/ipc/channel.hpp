#pragma once
// The command channel: calls from the pages' invoke entry, made through the
// desktop's frame function. The grant is decided from the asking view's label,
// the calling frame's origin and the view's top-level page before the body is
// read or anything runs.

#include <cstddef>
#include <memory>

#include "desktop/desktop.hpp"
#include "ipc/table.hpp"
#include "os/tasks.hpp"
#include "web/vuro_url.hpp"

namespace vuro::ipc {

// The largest command body a page may send (offline_put carries one file).
inline constexpr size_t kMaxCommandBody = 64u << 20;

// Handles one command call (main thread): the grant check against the table,
// then the body, then the command's row runs inline or on tasks.
void serve_call(const Table& table, const web::Hosts& hosts, os::TaskPool& tasks, desktop::CommandCall call,
                std::shared_ptr<desktop::CommandResponder> responder);

}  // namespace vuro::ipc
