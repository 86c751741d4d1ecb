#include "os/log.hpp"
