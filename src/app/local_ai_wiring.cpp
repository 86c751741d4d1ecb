// The local AI proxy's view of the program.

#include "app/app.hpp"

namespace vuro::app {

std::vector<uint16_t> App::model_ports() { return shell::allowed_ports(settings_.current().localAiPorts); }

}  // namespace vuro::app
