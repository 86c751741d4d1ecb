#pragma once
// The command channel: calls from the pages' invoke entry, made through the
// desktop's frame function. The grant is decided from the asking view's label,
// the calling frame's origin and the view's top-level page before the body is
// read or anything runs.

#include <cstddef>
#include <functional>
#include <memory>

#include "desktop/desktop.hpp"
#include "ipc/table.hpp"
#include "os/json.hpp"
#include "os/main_gate.hpp"
#include "os/tasks.hpp"
#include "web/vuro_url.hpp"

namespace vuro::ipc {

// The largest command body a page may send (offline_put carries one file).
inline constexpr size_t kMaxCommandBody = 64u << 20;

// What any command's JSON arguments may hold besides the row's byte bound. The
// deepest, a manifest, is four levels deep; its 5,000 files are some 25,000 values.
inline constexpr os::JsonLimits kArgsLimits{32, 250'000};

// Bodies up to this size are read (and arguments parsed) on the main thread, at
// once (about a millisecond at most); larger ones, raw bytes or the arguments
// only some rows allow, on the task pool.
inline constexpr size_t kInlineArgs = kMaxArgs;

// Handles one command call (main thread): the grant check against the table,
// then the body, bounded by the row before it is read, then the command's row
// runs inline or on tasks.
// Large arguments come back to the main thread through `gate`; a row runs only
// while the page that sent its call stands.
void serve_call(const Table& table, const web::Hosts& hosts, os::TaskPool& tasks, std::shared_ptr<os::MainGate> gate,
                desktop::CommandCall call, std::shared_ptr<desktop::CommandResponder> responder);

}  // namespace vuro::ipc
