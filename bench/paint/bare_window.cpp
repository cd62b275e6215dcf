// The peer of the loader's start-up: the plainest WebKitGTK window that shows
// the same page. It serves the page's dist files from disk through a custom
// scheme, gives the page the one message it needs to show the window (the
// window "show" request of the host services) and nothing else: no bridge,
// no compiled-in table, no injected event channel.
//
//   bench_paint_window <dist directory>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// The window is built hidden, and the page itself decides when it appears. main() stores the
// directory, sets up the web view and loads the custom scheme's address; WebKit then calls serve()
// for each request on that scheme. The injected script gives the page a function that posts JSON
// text to on_message(), which shows the window on a show request. Both callbacks are registered
// without user data, so they reach dist and window through these globals, which must be set before
// gtk_main() runs.
std::string dist;
GtkWidget* window = nullptr;

const char* media_type(const std::string& path) {
    // The suffix test is case-sensitive, so "/A.PNG" falls through to text/html, as does a path
    // without an extension.
    auto ends = [&](const char* suffix) { return path.ends_with(suffix); };
    if (ends(".js"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    if (ends(".png"))
        return "image/png";
    if (ends(".gif"))
        return "image/gif";
    if (ends(".ttf"))
        return "application/font-sfnt";
    if (ends(".ico"))
        return "image/vnd.microsoft.icon";
    if (ends(".json"))
        return "application/json";
    return "text/html";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents((dist + path).c_str(), &contents, &length, nullptr)) {
        // An unreadable path is answered with the index page. path changes as well, so that
        // media_type() below gives text/html and not the type of the name that was asked for.
        path = "/index.html";
        g_file_get_contents((dist + path).c_str(), &contents, &length, nullptr);
    }
    // The stream takes over contents and releases it with g_free, so the buffer must not be freed
    // here.
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), media_type(path));
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::string message = text ? text : "";
    g_free(text);
    // The text is searched, not parsed: the match relies on the compact form JSON.stringify gives,
    // with no space after the colon.
    if (message.find("\"cmd\":\"show\"") != std::string::npos)
        gtk_widget_show_all(window);
}

constexpr const char* page_script =
    "window.__ardovane_ipc = Object.freeze(function (message) {"
    "  window.webkit.messageHandlers.ardovane.postMessage(JSON.stringify(message)); });"
    "window.__ardovane_metadata = {currentWindow: {label: 'ArdovaneLoader'}, windows: [{label: 'ArdovaneLoader'}]};";

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: %s <dist directory>\n", argv[0]);
        return 2;
    }
    dist = argv[1];
    gtk_init(&argc, &argv);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 252);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // The visual has to be chosen before the window is realized. With the app-paintable flag and
    // the view's clear background it lets transparent parts of the page show what is behind the
    // window.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "ardovane", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "ardovane");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // This name must match the handler that page_script posts to and the detail after "::" in the
    // signal name below.
    webkit_user_content_manager_register_script_message_handler(content, "ardovane");
    g_signal_connect(content, "script-message-received::ardovane", G_CALLBACK(on_message), nullptr);
    WebKitUserScript* script = webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GdkRGBA transparent = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &transparent);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Realizing creates the native window without putting it on screen, so the page can load in
    // the view while the window waits for on_message().
    gtk_widget_realize(window);
    gtk_widget_show(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ardovane://localhost");
    gtk_main();
    return 0;
}
