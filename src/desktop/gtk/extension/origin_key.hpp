#pragma once
// The origin key in the page extension: one header that requests for one
// origin carry when the page that makes them is on that origin (its top-level
// document; during a top-level load, the address being loaded), and that no
// other request carries. The program gives the key in the extension's
// initialisation data and again, to running processes, when it changes.

#include <webkit2/webkit-web-extension.h>

namespace vuro::desktop::frames {

// Reads the key from the initialisation data (null: none yet), follows the
// program's messages, and adds or strips the header on every request of every
// page of this process.
void install_origin_key(WebKitWebExtension* extension, GVariant* init_data);

}  // namespace vuro::desktop::frames
