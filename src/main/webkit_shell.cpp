#include "main/webkit_shell.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets/assets.hpp"
#include "bridge/diagnostics.hpp"
#include "bridge/page_scripts.hpp"
#include "os/engine_variables.hpp"
#include "os/start_state.hpp"

namespace ardovane {

namespace {

constexpr const char* page_scheme = "ardovane";
constexpr guint drain_delay_ms = 4;

// Options that the toolkit and the engine read only from their processes'
// environment.
constexpr os::EngineVariable engine_variables[] = {
    // Nothing in the window draws with OpenGL through GTK, so GTK need not
    // probe the GL driver when it opens the display.
    {"GDK_GL", "disable"},
    // The page is one small script that runs once: the interpreter runs it
    // as fast to the eye, and the web process holds no JIT code or compiler
    // memory for the hours the loader waits beside the game.
    {"JSC_useJIT", "0"},
    // Painted in software (see the web view's settings), the page needs no
    // DMA-BUF renderer, which would keep a GL context in the UI process.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};

// The browser process between fork and exec: signal actions and mask as every
// child gets them, and the player's directory unless its desktop entry names
// a directory of its own (`data` is then null). The loader itself works in
// its image's root, which is gone once the loader ends.
void prepare_browser_process(gpointer data) {
    os::reset_signals_in_child();
    if (data)
        os::enter_start_directory_in_child();
}

void launch_default_for_uri(const std::string& address, GAppLaunchContext* context) {
    const char* scheme = g_uri_peek_scheme(address.c_str());
    GAppInfo* application = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    if (!application || !G_IS_DESKTOP_APP_INFO(application)) {
        if (application)
            g_object_unref(application);
        g_app_info_launch_default_for_uri(address.c_str(), context, nullptr);
        return;
    }
    auto* desktop = G_DESKTOP_APP_INFO(application);
    gchar* own_directory = g_desktop_app_info_get_string(desktop, "Path");
    gpointer in_player_directory = own_directory && *own_directory ? nullptr : desktop;
    g_free(own_directory);
    GList uris{const_cast<char*>(address.c_str()), nullptr, nullptr};
    g_desktop_app_info_launch_uris_as_manager(desktop, &uris, context, G_SPAWN_SEARCH_PATH, prepare_browser_process,
                                              in_player_directory, nullptr, nullptr, nullptr);
    g_object_unref(application);
}

// The player's browser, opened for an address the page links to, is started
// like every other child: with the environment the loader was started with,
// so without the engine's options or anything else set since, in the
// player's directory.
void open_in_browser(const std::string& address) {
    GAppLaunchContext* context = g_app_launch_context_new();
    gchar** current = g_app_launch_context_get_environment(context);
    for (gchar** entry = current; *entry; ++entry) {
        std::string_view text(*entry);
        g_app_launch_context_unsetenv(context, std::string(text.substr(0, text.find('='))).c_str());
    }
    g_strfreev(current);
    for (const auto& entry : os::start_environment()) {
        auto equals = entry.find('=');
        if (equals != std::string::npos)
            g_app_launch_context_setenv(context, entry.substr(0, equals).c_str(), entry.c_str() + equals + 1);
    }
    launch_default_for_uri(address, context);
    g_object_unref(context);
}

// A small still splash looks the same painted in software, and the web
// process then holds no compositing layers or GL buffers.
void paint_in_software(WebKitSettings* settings) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

bool is_page_address(std::string_view address) {
    auto origin = assets::page_origin;
    if (!address.starts_with(origin))
        return false;
    auto rest = address.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_web_address(std::string_view address) {
    return address.starts_with("https://") || address.starts_with("http://");
}

void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
    std::string address = webkit_uri_scheme_request_get_uri(request);
    auto served = assets::serve_page_asset(address, assets::page_assets(), [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    auto size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), served->media_type.c_str());
    g_object_unref(stream);
}

// The page is one local document, served from the compiled-in assets under
// the page scheme (a secure, CORS-enabled origin) and open for hours: nothing
// of it is kept (no cookies, storage or disk cache under the player's home, no
// databases in the network process), and the engine sizes its caches for a
// single document.
WebKitWebContext* page_context() {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, page_scheme, serve_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    return context;
}

} // namespace

struct WebKitShell::Impl {
    const ShellConfig& config;
    Outbox& outbox;
    ChannelNames names;
    std::function<void(std::string_view)> on_message;
    std::function<void(std::string_view)> on_process_gone;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool page_dropped = false;

    Impl(const ShellConfig& config, Outbox& outbox, const ChannelNames& names)
        : config(config), outbox(outbox), names(names) {}

    bool page_is_current() const {
        if (!view)
            return false;
        const char* uri = webkit_web_view_get_uri(view);
        return uri && is_page_address(uri);
    }

    // The frameless, fixed-size top-level window with the product's icon.
    std::expected<void, std::string> make_window() {
        const auto& settings = config.window;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!window)
            return std::unexpected("cannot create the window");
        GtkWindow* top = GTK_WINDOW(window);
        gtk_window_set_title(top, settings.title.value_or(config.product_name).c_str());
        gtk_window_set_default_size(top, static_cast<int>(settings.width), static_cast<int>(settings.height));
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(settings.min_width);
        geometry.min_height = static_cast<int>(settings.min_height);
        geometry.max_width = static_cast<int>(settings.max_width);
        geometry.max_height = static_cast<int>(settings.max_height);
        gtk_window_set_geometry_hints(top, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_resizable(top, settings.resizable);
        gtk_window_set_decorated(top, settings.decorations);
        gtk_window_set_skip_taskbar_hint(top, settings.skip_taskbar);
        gtk_window_set_keep_above(top, settings.always_on_top);
        gtk_window_set_accept_focus(top, settings.focus);
        if (settings.center)
            gtk_window_set_position(top, GTK_WIN_POS_CENTER);
        if (settings.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(window);
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(window, visual);
            gtk_widget_set_app_paintable(window, TRUE);
        }
        auto icon = window_icon();
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                     icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(top, pixbuf);
        g_object_unref(pixbuf);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
        return {};
    }

    // The page's half of the bridge, injected before the page's own scripts,
    // and the message handlers it posts to.
    void make_content_manager() {
        content = webkit_user_content_manager_new();
        for (const auto& source :
             injected_scripts(names, config.window.label, assets::page_origin, diagnostics_enabled())) {
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        std::string handler(script_message_handler);
        g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
        if (diagnostics_enabled()) {
            std::string console(console_message_handler);
            g_signal_connect(content, ("script-message-received::" + console).c_str(), G_CALLBACK(on_console_message),
                             this);
            webkit_user_content_manager_register_script_message_handler(content, console.c_str());
        }
    }

    // The transparent web view that fills the window.
    std::expected<void, std::string> make_view(WebKitWebContext* context) {
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        if (!view)
            return std::unexpected("cannot create the web view");
        GdkRGBA transparent{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &transparent);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        WebKitSettings* web_settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(web_settings, diagnostics_enabled());
        paint_in_software(web_settings);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        return {};
    }

    // Workers push into the outbox from any thread; the drain runs on the
    // main loop a few milliseconds later, so that a burst of progress events
    // (thousands a second on a fast link) reaches the page as one evaluation
    // instead of one each. The outbox asks again only once it was emptied.
    void drain_outbox_on_main_loop() {
        outbox.set_wakeup([impl = this] {
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, drain_delay_ms,
                [](gpointer data) -> gboolean {
                    static_cast<Impl*>(data)->drain();
                    return G_SOURCE_REMOVE;
                },
                impl, nullptr);
        });
    }

    // Runs from a main-loop source: nothing may throw out of it.
    void drain() {
        for (auto& item : outbox.drain()) {
            if (item.action) {
                try {
                    item.action();
                } catch (const std::exception& failure) {
                    diagnostic(std::string("window action failed: ") + failure.what());
                }
                continue;
            }
            if (!view)
                continue;
            auto script = isolated_scripts(item.scripts);
            webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Messages count only while the window shows the page itself.
        if (!self->page_is_current())
            return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value))
            return;
        char* text = jsc_value_to_string(value);
        try {
            self->on_message(text);
        } catch (const std::exception& failure) {
            diagnostic(std::string("page message dropped: ") + failure.what());
        }
        g_free(text);
    }

    // The window manager (or anyone) destroyed the window, and the view with
    // it: from now on drains and window operations find nothing to work on,
    // and the main loop ends, which ends the process with status 0, unless
    // the shell dropped the page itself to wait without it.
    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->view = nullptr;
        self->window = nullptr;
        if (!self->page_dropped)
            gtk_main_quit();
    }

    // The page is gone with its web process; what the run does then is the
    // handler's to decide. The shell's own end of the process (drop_page)
    // is no news.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->page_dropped || !self->view || !self->on_process_gone)
            return;
        const char* cause = "crashed";
        if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT)
            cause = "exceeded its memory limit";
        else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
            cause = "was terminated by an API call";
        self->on_process_gone(cause);
    }

    static void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* text = jsc_value_to_string(value);
        diagnostic(std::string("console ") + text);
        g_free(text);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string address = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // A link with target "_blank" and a web address opens in the user's browser.
            if (is_web_address(address))
                open_in_browser(address);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (is_page_address(address) || address == "about:blank")
            return FALSE;
        diagnostic("refused navigation to " + address);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return FALSE; // the page cancels the event itself
    }
};

WebKitShell::WebKitShell(const ShellConfig& config, Outbox& outbox, const ChannelNames& names)
    : impl_(std::make_unique<Impl>(config, outbox, names)) {}

WebKitShell::~WebKitShell() = default;

std::expected<void, std::string> WebKitShell::create(std::function<void(std::string_view)> on_message) {
    auto& self = *impl_;
    self.on_message = std::move(on_message);
    WebKitWebContext* context = page_context();
    if (auto made = self.make_window(); !made)
        return made;
    self.make_content_manager();
    if (auto made = self.make_view(context); !made)
        return made;
    self.drain_outbox_on_main_loop();
    // The window exists (realized, with its X properties) but stays unmapped
    // until the page asks to show it.
    gtk_widget_realize(self.window);
    if (self.config.window.visible)
        gtk_widget_show(self.window);
    return {};
}

void WebKitShell::load_page() {
    if (impl_->view)
        webkit_web_view_load_uri(impl_->view, std::string(assets::page_origin).c_str());
}

// Window operations after the window was destroyed do nothing.
void WebKitShell::show() {
    if (impl_->window)
        gtk_widget_show(impl_->window);
}
void WebKitShell::focus() {
    if (impl_->window)
        gtk_window_present(GTK_WINDOW(impl_->window));
}
void WebKitShell::hide() {
    if (impl_->window)
        gtk_widget_hide(impl_->window);
}
void WebKitShell::close() {
    if (impl_->window)
        gtk_window_close(GTK_WINDOW(impl_->window));
}
void WebKitShell::center() {
    if (impl_->window)
        gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER_ALWAYS);
}

void WebKitShell::on_web_process_gone(std::function<void(std::string_view cause)> handler) {
    impl_->on_process_gone = std::move(handler);
}

bool WebKitShell::drop_page() {
    auto& self = *impl_;
    if (!self.window)
        return false;
    self.page_dropped = true;
    if (self.view)
        webkit_web_view_terminate_web_process(self.view);
    gtk_widget_destroy(self.window);
    return true;
}

void set_engine_variables() {
    os::set_engine_variables(engine_variables);
}

bool initialise_toolkit() {
    return gtk_init_check(nullptr, nullptr);
}

void run_main_loop() {
    gtk_main();
}

bool diagnostics_requested() {
    if (g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "ardovane"))
        return false;
    g_log_writer_default_set_use_stderr(TRUE); // standard output belongs to the launcher
    return true;
}

void log_diagnostic(std::string_view line) {
    g_log("ardovane", G_LOG_LEVEL_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
}

} // namespace ardovane
