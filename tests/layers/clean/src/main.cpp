#include "app/app.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
