// The reference for the startup figures: the least a WebKitGTK program does to
// show the embedded loading page. One 1440x900 window, one web view, the
// launcher's own scheme served from the same embedded files (from memory), no
// bridge, no backend, no runtime. Prints "load-finished <CLOCK_MONOTONIC ms>"
// and then "first-frame <ms>" at the first frame drawn after the load.
// Run by bench_startup; by hand: DISPLAY=:63 build-plain/bench/bench_bare_window
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "context/assets.h"
#include "context/permissions.h"

namespace {

double monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const larkspur::AssetTable assets = larkspur::embedded_assets();
  std::string body = "Not found";
  std::string type = "text/plain";
  if (auto stored = assets.lookup(webkit_uri_scheme_request_get_path(request))) {
    if (auto unpacked = larkspur::decompress_asset(*stored)) {
      body = std::move(*unpacked);
      type = std::string(larkspur::content_type_for(webkit_uri_scheme_request_get_path(request)));
    }
  }
  const gsize size = body.size();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), size), static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.substr(0, type.find(';')).c_str());
  g_object_unref(stream);
}

gboolean on_frame(GtkWidget*, GdkFrameClock*, gpointer) {
  std::printf("first-frame %.3f\n", monotonic_ms());
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("load-finished %.3f\n", monotonic_ms());
  std::fflush(stdout);
  gtk_widget_add_tick_callback(GTK_WIDGET(view), on_frame, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(larkspur::kAssetScheme).c_str(), serve, nullptr, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, (std::string(larkspur::kAssetScheme) + "://localhost/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
