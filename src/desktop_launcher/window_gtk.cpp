// The application window on Linux: GTK 3 with a WebKitGTK view whose cookies and site storage live
// in the profile folder, so that a signed-in session survives a restart of the program.
#include "desktop_launcher/window.h"

#include "platform/platform.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <string_view>

namespace zv::launcher {
namespace {

// How long a session cookie of the application is kept once the window made it lasting.
constexpr int KEPT_SESSION_SECONDS = 30 * 24 * 60 * 60;

// State shared by the signal handlers, which get its address as their data pointer. It lives on
// the stack of run_desktop_window, so handlers and signal sources that could outlast that call
// must be removed before it returns. The options are borrowed from the caller.
struct Window {
  const WindowOptions* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Borrowed from the data manager that the web context keeps alive; not to be used once the
  // context is released.
  WebKitCookieManager* cookies = nullptr;
  bool confirm_close = true;
  bool interrupted = false;
  bool first_load_logged = false;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_application_uri(const Window& w, std::string_view uri) {
  const std::string& base = w.options->url;
  if (!starts_with(uri, base)) return false;
  const std::string_view rest = uri.substr(base.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Addresses outside the application (a WhatsApp link, the shop's site) belong in the user's browser.
bool is_outside_address(const Window& w, std::string_view uri) {
  if (is_application_uri(w, uri)) return false;
  // Other schemes, such as "about:" or "blob:", are not outside addresses and stay with the web
  // view.
  return starts_with(uri, "http://") || starts_with(uri, "https://") || starts_with(uri, "mailto:");
}

void open_outside(std::string_view uri) {
  // The callers are callbacks invoked from C code, which an exception must not cross, so a failed
  // start of the browser ends as a log line.
  try {
    platform::open_in_browser(std::string(uri));
  } catch (const std::exception& e) {
    spdlog::warn("Could not open {} in the browser: {}", uri, e.what());
  }
}

// The return value decides: FALSE lets GTK go on and destroy the window, which leads to
// on_destroy, and TRUE keeps it open. Dismissing the question with Escape gives a response other
// than ACCEPT and so counts as cancelling.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->confirm_close) return FALSE;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Deseja fechar o %s?",
                                             w->options->title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "O que ainda não foi salvo nesta tela será perdido.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Fechar o programa");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancelar", GTK_RESPONSE_CANCEL, "_Fechar", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_ACCEPT ? FALSE : TRUE;
}

// Both ways of closing, the confirmed one and the end signals, arrive here, and this is what makes
// gtk_main return in run_desktop_window.
void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

// Closes without asking: the system asks the program to end (SIGTERM, SIGHUP) or the user pressed
// Ctrl+C in the terminal (SIGINT, reported as an interruption).
gboolean on_end_signal(gpointer data, bool interrupted) {
  auto* w = static_cast<Window*>(data);
  // Once set, the flag stays: a SIGTERM that follows a SIGINT still ends as an interruption.
  w->interrupted = w->interrupted || interrupted;
  w->confirm_close = false;
  // Destroying the widget directly emits "destroy" but no "delete-event", so no question is asked.
  // The pointer is cleared next so that a second signal does not destroy the window again.
  if (w->window) gtk_widget_destroy(w->window);
  w->window = nullptr;
  // The source stays installed because run_desktop_window removes it by its id after the loop;
  // removing it here would leave that id stale.
  return G_SOURCE_CONTINUE;
}
gboolean on_sigterm(gpointer data) { return on_end_signal(data, false); }
gboolean on_sigint(gpointer data) { return on_end_signal(data, true); }

// Page zoom stays off: Ctrl+wheel, Ctrl +/-/0 and any zoom level set otherwise are undone.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  // TRUE stops the event before the web view's own handler would zoom; plain scrolling passes
  // through.
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

// Swallows the zoom shortcuts of the main keys and the keypad. "=" is included because it shares a
// key with "+" on many layouts, so Ctrl and that key arrive without Shift as "equal". Other Ctrl
// combinations, such as copy and paste, go on to the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

void on_zoom_changed(GObject* view, GParamSpec*, gpointer) {
  // Setting the level notifies again; the comparison makes that second call do nothing instead of
  // recursing.
  if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A load reports several stages, and later pages report them again; the flag limits the timing
  // to the first finished load.
  if (event != WEBKIT_LOAD_FINISHED || w->first_load_logged) return;
  w->first_load_logged = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             w->options->started_at);
  const char* uri = webkit_web_view_get_uri(view);
  spdlog::info("Window showed {} {} ms after start", uri ? uri : "", elapsed.count());
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  spdlog::warn("Window could not load {}: {}", uri ? uri : "", error ? error->message : "");
  // FALSE leaves the failure to WebKit, which shows its own error page.
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  spdlog::error("The window's web process ended unexpectedly (reason {}); reloading", static_cast<int>(reason));
  webkit_web_view_reload(view);
}

// Checks a navigation before it happens. FALSE leaves the decision to WebKit, which also covers
// responses and new-window requests; the latter reach on_create when WebKit allows them. For an
// outside address, such as a "mailto:" link, the decision is explicitly ignored and TRUE reports
// it as handled, so the application's page stays where it is.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || !is_outside_address(*w, uri)) return FALSE;
  open_outside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Runs when the page closes itself by script. The child's window has no "destroy" handler of ours,
// so the main loop and the main window carry on.
void on_child_close(WebKitWebView* view, gpointer) { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

// The child stays hidden until WebKit reports it ready, so no empty window appears before that.
void on_child_ready(WebKitWebView* view, gpointer) { gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

// Pages opened in a new window (a printable copy) get a plain window of their own; addresses outside
// the application go to the browser.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_outside_address(*w, uri)) {
    open_outside(uri);
    // A null result tells WebKit that no new view was made, and the request ends there.
    return nullptr;
  }
  // WebKit requires the view returned here to be related to the one that asked. The relation also
  // makes it share the context, and with it the cookies, so the new page sees the same signed-in
  // session.
  GtkWidget* child = webkit_web_view_new_with_related_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w->options->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w->options->min_width, w->options->min_height);
  gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(w->window));
  gtk_container_add(GTK_CONTAINER(window), child);
  g_signal_connect(child, "ready-to-show", G_CALLBACK(on_child_ready), nullptr);
  g_signal_connect(child, "close", G_CALLBACK(on_child_close), nullptr);
  g_signal_connect(child, "decide-policy", G_CALLBACK(on_decide_policy), w);
  // No address is loaded here: WebKit loads the requested page into the returned view itself.
  return child;
}

// The application's session cookie carries no expiry, and the browser engine stores only cookies
// that have one. Giving the application's own session cookies a lifetime keeps the user signed in
// across restarts, as the persistent profile intends.
void on_cookies_listed(GObject* source, GAsyncResult* result, gpointer) {
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  GList* cookies = webkit_cookie_manager_get_cookies_finish(manager, result, nullptr);
  for (GList* item = cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    // Skipping cookies that already expire also ends the cycle: adding a lasting copy emits
    // "changed", which lists the cookies again, and this time the copy has an expiry and is passed
    // over.
    if (soup_cookie_get_expires(cookie)) continue;
    SoupCookie* lasting = soup_cookie_copy(cookie);
    // Counts 2592000 seconds, 30 days, from now. The copy has the same name, domain and path, so
    // it replaces the session cookie instead of standing beside it.
    soup_cookie_set_max_age(lasting, KEPT_SESSION_SECONDS);
    webkit_cookie_manager_add_cookie(manager, lasting, nullptr, nullptr, nullptr);
    soup_cookie_free(lasting);
  }
  // The list and its cookies belong to this function. A failed listing gives a null list, for
  // which both the loop and this call do nothing.
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

void on_cookies_changed(WebKitCookieManager* manager, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Asks for the cookies of the application's address alone, so those of other sites keep their
  // own lifetime. The answer comes later from the main loop; it is given no Window pointer, so a
  // late one cannot reach a Window that is gone.
  webkit_cookie_manager_get_cookies(manager, w->options->url.c_str(), nullptr, on_cookies_listed, nullptr);
}

// Colours the window itself, which is what shows where the web view has not drawn. The style
// context keeps its own reference to the provider, so ours is dropped at the end.
void apply_background(GtkWidget* window, const std::string& colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Builds the context whose storage lies in the profile folder and fills in w.cookies. The caller
// owns the returned reference and must disconnect the "changed" handler, which holds the address
// of w, before w goes away.
WebKitWebContext* make_context(const WindowOptions& options, Window& w) {
  const std::string data = (options.profile_dir / "data").string();
  const std::string cache = (options.profile_dir / "cache").string();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  w.cookies = webkit_website_data_manager_get_cookie_manager(manager);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(manager);
  const std::string cookie_file = (options.profile_dir / "cookies.sqlite").string();
  // Set before any page is loaded, so that the first request can already carry the cookies kept
  // from the last run.
  webkit_cookie_manager_set_persistent_storage(w.cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(w.cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  g_signal_connect(w.cookies, "changed", G_CALLBACK(on_cookies_changed), &w);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  return settings;
}

}  // namespace

void run_desktop_window(const WindowOptions& options) {
  // Unlike gtk_init, which ends the process when there is no display, this reports the failure, so
  // the caller gets an exception it can handle.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("no graphical display could be opened (DISPLAY/WAYLAND_DISPLAY)");
  }
  Window w;
  w.options = &options;

  WebKitWebContext* context = make_context(options, w);
  WebKitSettings* settings = make_settings();
  // The context can be given only at construction, hence the generic constructor. The new view has
  // a floating reference, which the window takes over when the view is added to it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  if (!view) throw std::runtime_error("the web view could not be created");
  w.view = view;

  GdkRGBA background;
  // A colour that cannot be parsed leaves the structure unset, so white takes its place. "#f4f6f9"
  // parses to a red of 244/255, about 0.96.
  if (!gdk_rgba_parse(&background, options.background.c_str())) gdk_rgba_parse(&background, "#ffffff");
  webkit_web_view_set_background_color(view, &background);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry limits{};
  limits.min_width = options.min_width;
  limits.min_height = options.min_height;
  // The flag tells GTK which fields of the structure count; the others are ignored.
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  apply_background(w.window, options.background);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));

  // Handlers are connected before the address is loaded, so the first page already passes through
  // the policy, logging and zoom handlers.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &w);

  // GLib delivers these signals from the main loop rather than in a real signal handler, which is
  // why on_end_signal may call GTK and change the Window without locking.
  const guint term_source = g_unix_signal_add(SIGTERM, on_sigterm, &w);
  const guint hup_source = g_unix_signal_add(SIGHUP, on_sigterm, &w);
  const guint int_source = g_unix_signal_add(SIGINT, on_sigint, &w);

  webkit_web_view_load_uri(view, options.url.c_str());
  // Requested before the window is shown, so it opens maximized; the default size set above
  // applies when the user restores it.
  gtk_window_maximize(window);
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  gtk_main();

  // The sources belong to the default main context, not to the window, and hold the address of w;
  // left in place they would point to a dead stack frame.
  g_source_remove(term_source);
  g_source_remove(hup_source);
  g_source_remove(int_source);
  // Must come before the context is released, because w.cookies is borrowed through it.
  g_signal_handlers_disconnect_by_data(w.cookies, &w);
  g_object_unref(context);
  // Thrown last, so that an interruption leaves the same cleaned-up state as an ordinary close.
  if (w.interrupted) throw WindowInterrupted();
}

void install_graphical_message_box() {
  platform::set_message_box_presenter([](const std::string& caption, const std::string& text) {
    // Without a display the box is skipped. Initializing again is harmless when the window has
    // already done it, so the presenter works before and after run_desktop_window.
    if (!gtk_init_check(nullptr, nullptr)) return;
    // The text is passed as an argument to "%s", so a percent sign in an error message is printed
    // and not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The dialog disappears from the screen only as pending events are handled, and no main loop
    // need be running afterwards, so they are worked off here.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
  });
}

}  // namespace zv::launcher
