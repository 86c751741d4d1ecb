#include <gtk/gtk.h>
#include "desktop/desktop.hpp"
