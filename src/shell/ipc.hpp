#pragma once
// The command channel: requests to ipc://localhost/NAME from the pages' invoke
// entry. The grant is decided from the asking view's label and the calling
// frame's origin before anything else happens.

#include <memory>

#include "desktop/desktop.hpp"

namespace vuro::shell {

class App;

// Handles one request to the command scheme (main thread).
void serve_command(App& app, desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder);

// Which request bodies the window's pages may hand over: the main window's pages
// call commands, whose bodies hold whole files; deck and share windows only send
// the bridge's small "bc" bodies; any other window sends none.
void set_request_bodies(desktop::WindowOptions& window);

}  // namespace vuro::shell
