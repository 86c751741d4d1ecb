#pragma once
// The command channel: requests to ipc://localhost/NAME from the pages' invoke
// entry. The grant is decided from the asking view's label and the calling
// frame's origin before anything else happens.

#include <cstddef>
#include <memory>

#include "desktop/desktop.hpp"
#include "ipc/table.hpp"
#include "os/tasks.hpp"
#include "web/vuro_url.hpp"

namespace vuro::ipc {

// The largest command body a page may hand over (offline_put carries one file).
inline constexpr size_t kMaxCommandBody = 64u << 20;

// Handles one request to the command scheme (main thread): the grant check
// against the table, then the command's row runs inline or on tasks.
void serve_command(const Table& table, const web::Hosts& hosts, os::TaskPool& tasks,
                   desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder);

}  // namespace vuro::ipc
