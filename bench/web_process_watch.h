#pragma once
// For the flood benchmarks: when the web engine ends the web process of a
// page (a flood that outruns the UI process can push it past its memory
// limit), the answers the benchmark waits for never come; it says so and ends.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace larkspur::bench {

inline void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::printf("the web process ended (%s) before the flood did\n",
              reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed");
  std::fflush(stdout);
  _exit(1);
}

// Watches the web view of every window; call on the main thread once they exist.
inline void end_with_web_process() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window; window = window->next) {
    GtkWidget* child = GTK_IS_BIN(window->data) ? gtk_bin_get_child(GTK_BIN(window->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child))
      g_signal_connect(child, "web-process-terminated", G_CALLBACK(on_web_process_ended), nullptr);
  }
  g_list_free(windows);
}

}  // namespace larkspur::bench
