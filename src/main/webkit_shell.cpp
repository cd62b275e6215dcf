#include "main/webkit_shell.hpp"

#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets/assets.hpp"
#include "main/bridge/diagnostics.hpp"
#include "main/bridge/page_scripts.hpp"

namespace ardovane {

namespace {

constexpr const char* page_scheme = "ardovane";
constexpr guint drain_delay_ms = 4;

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
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer data) {
        delete static_cast<std::string*>(data);
    }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     served->media_type.c_str());
    g_object_unref(stream);
}

} // namespace

struct WebKitShell::Impl {
    const ShellConfig& config;
    Outbox& outbox;
    ChannelNames names;
    std::function<void(std::string_view)> on_message;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;

    Impl(const ShellConfig& config, Outbox& outbox, const ChannelNames& names)
        : config(config), outbox(outbox), names(names) {}

    bool page_is_current() const {
        if (!view)
            return false;
        const char* uri = webkit_web_view_get_uri(view);
        return uri && is_page_address(uri);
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
    // and the main loop ends, which ends the process with status 0.
    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->view = nullptr;
        self->window = nullptr;
        gtk_main_quit();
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
                g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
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
    const auto& settings = self.config.window;

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, page_scheme, serve_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

    self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!self.window)
        return std::unexpected("cannot create the window");
    GtkWindow* window = GTK_WINDOW(self.window);
    gtk_window_set_title(window, settings.title.value_or(self.config.product_name).c_str());
    gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(settings.min_width);
    geometry.min_height = static_cast<int>(settings.min_height);
    geometry.max_width = static_cast<int>(settings.max_width);
    geometry.max_height = static_cast<int>(settings.max_height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_keep_above(window, settings.always_on_top);
    gtk_window_set_accept_focus(window, settings.focus);
    if (settings.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (settings.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(self.window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(self.window, visual);
        gtk_widget_set_app_paintable(self.window, TRUE);
    }
    auto icon = window_icon();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_signal_connect(self.window, "destroy", G_CALLBACK(Impl::on_window_destroyed), &self);

    self.content = webkit_user_content_manager_new();
    for (const auto& source : injected_scripts(self.names, settings.label, assets::page_origin,
                                               diagnostics_enabled())) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(self.content, script);
        webkit_user_script_unref(script);
    }
    std::string handler(script_message_handler);
    g_signal_connect(self.content, ("script-message-received::" + handler).c_str(),
                     G_CALLBACK(Impl::on_script_message), &self);
    webkit_user_content_manager_register_script_message_handler(self.content, handler.c_str());
    if (diagnostics_enabled()) {
        std::string console(console_message_handler);
        g_signal_connect(self.content, ("script-message-received::" + console).c_str(),
                         G_CALLBACK(Impl::on_console_message), &self);
        webkit_user_content_manager_register_script_message_handler(self.content, console.c_str());
    }

    self.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(self.content));
    if (!self.view)
        return std::unexpected("cannot create the web view");
    GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(self.view, &transparent);
    g_signal_connect(self.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &self);
    g_signal_connect(self.view, "context-menu", G_CALLBACK(Impl::on_context_menu), &self);
    WebKitSettings* web_settings = webkit_web_view_get_settings(self.view);
    webkit_settings_set_enable_developer_extras(web_settings, diagnostics_enabled());
    gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.view));
    gtk_widget_show(GTK_WIDGET(self.view));

    // Workers push into the outbox from any thread; the drain runs on the
    // main loop a few milliseconds later, so that a burst of progress events
    // (thousands a second on a fast link) reaches the page as one evaluation
    // instead of one each. The outbox asks again only once it was emptied.
    self.outbox.set_wakeup([impl = &self] {
        g_timeout_add_full(G_PRIORITY_DEFAULT, drain_delay_ms, [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->drain();
            return G_SOURCE_REMOVE;
        }, impl, nullptr);
    });
    // The window exists (realized, with its X properties) but stays unmapped
    // until the page asks to show it.
    gtk_widget_realize(self.window);
    if (settings.visible)
        gtk_widget_show(self.window);
    return {};
}

void WebKitShell::load_page() {
    if (impl_->view)
        webkit_web_view_load_uri(impl_->view, std::string(assets::page_origin).c_str());
}

// Window operations after the window was destroyed do nothing.
void WebKitShell::show() { if (impl_->window) gtk_widget_show(impl_->window); }
void WebKitShell::focus() { if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window)); }
void WebKitShell::hide() { if (impl_->window) gtk_widget_hide(impl_->window); }
void WebKitShell::close() { if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window)); }
void WebKitShell::center() {
    if (impl_->window)
        gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER_ALWAYS);
}

bool initialise_toolkit() { return gtk_init_check(nullptr, nullptr); }

void run_main_loop() { gtk_main(); }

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
