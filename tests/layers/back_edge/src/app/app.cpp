#include "offline/store.hpp"
