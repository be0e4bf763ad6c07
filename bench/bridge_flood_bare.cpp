// The web engine's own share of bench_bridge_flood: the same pages and the same
// flood in a bare WebKitGTK window, whose message handler reads nothing of a
// long message but its length (a short one it copies, to tell the shim's
// commands) and answers the frame's with the shell's refusal. A two-line shim
// stands in for the bridge of the embedded page. What this program adds to its
// memory, and how long its main loop waits, is the engine's share;
// bench_bridge_flood's figures above it are the shell's. Takes the same plan
// and prints the same figures as bench_bridge_flood, the close after the flood
// included.
// Run inside a private network namespace:
//   scripts/netns-run.sh build-plain/bench/bench_bridge_flood_bare [COUNT|SECONDSs|sustained] [BURST] [BYTES] [vary]

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/bridge_flood.h"
#include "web_process_watch.h"

namespace {

using nlohmann::json;

constexpr const char* kShim = R"JS(const channel = window.webkit.messageHandlers.larkspur;
window.__LARKSPUR__ = {core: {invoke: name => channel.postMessage("cmd:" + name).then(JSON.parse)}};)JS";

std::unique_ptr<larkspur::testing::FloodMeter> g_meter;
larkspur::testing::FloodPlan g_plan;

gboolean run_step(gpointer data) {
  std::unique_ptr<std::function<void()>> step(static_cast<std::function<void()>*>(data));
  (*step)();
  return G_SOURCE_REMOVE;
}

void answer(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Every message of the frame names this command: the refusal needs no reading.
constexpr const char* kRefusal = R"({"id":1,"ok":false,"error":"Command current_status not allowed by ACL"})";

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* length = jsc_value_object_get_property(message, "length");
  const bool short_text = jsc_value_to_double(length) < 4096;
  g_object_unref(length);
  if (!short_text) {
    answer(message, reply, kRefusal);
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw);
  g_free(raw);
  if (!text.starts_with("cmd:")) {
    answer(message, reply, kRefusal);
    return TRUE;
  }
  std::optional<json> figures;
  if (text == "cmd:flood:start") larkspur::bench::end_with_web_process();
  if (g_meter->on_command(std::string_view(text).substr(4), figures) && figures) {
    larkspur::testing::print_figures("bare engine, " + larkspur::testing::describe(g_plan), std::move(*figures));
    larkspur::testing::close_own_window_soon();
  }
  answer(message, reply, "null");
  return TRUE;
}

// The window side, in the child.
[[noreturn]] void run_window(uint16_t frame_port) {
  gtk_init(nullptr, nullptr);
  g_meter = std::make_unique<larkspur::testing::FloodMeter>([](std::function<void()> step) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_step, new std::function<void()>(std::move(step)), nullptr);
    return true;
  });
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "larkspur", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::larkspur", G_CALLBACK(on_message), nullptr);
  WebKitUserScript* shim = webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, larkspur::testing::flood_embedded_page(frame_port, g_plan).c_str(),
                            "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  std::printf("close after the flood: %.1f ms from the close request to the end of the loop\n",
              larkspur::testing::ms_since_close_asked());
  // The meter's thread may still wait on the loop: end without destructors.
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool close_during = false;  // the bare window is not asked to close
  g_plan = larkspur::testing::flood_plan_of(argc, argv, close_during);
  return larkspur::testing::run_flood_window(run_window);
}
