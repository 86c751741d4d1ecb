#include "ipc/table.hpp"
#include "offline/store.hpp"
#include "vuro_assets.hpp"
