// A page extension for benchmarks only: gives every frame __benchClock(), the
// monotonic clock in milliseconds to the microsecond (a page's performance.now()
// steps by 1 ms here, 20 µs when cross-origin isolated). Loaded only by the
// benchmark's own build of the desktop, from its own folder.

#include <webkit2/webkit-web-extension.h>

namespace {

double bench_clock() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  if (!jsc_value_object_has_property(global, "__benchClock")) {
    JSCValue* fn = jsc_value_new_function(context, "__benchClock", G_CALLBACK(bench_clock), nullptr, nullptr,
                                          G_TYPE_DOUBLE, 0);
    jsc_value_object_define_property_data(global, "__benchClock", static_cast<JSCValuePropertyFlags>(0), fn);
    g_object_unref(fn);
  }
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
