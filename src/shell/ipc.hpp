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

}  // namespace vuro::shell
