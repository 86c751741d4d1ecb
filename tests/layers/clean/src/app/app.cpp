#include "offline/store.hpp"
#include "bridge/bridge.hpp"
