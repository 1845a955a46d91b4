// The desktop window: GTK 3 with one WebKit view showing the packaged pages
// from a custom URI scheme, the menu, native dialogs and the command channel.
// Everything here runs on the GTK main thread; work from other threads comes
// in through post_to_main.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/settings.hpp"
#include "app/logging.hpp"
#include "app/shell/channel.hpp"
#include "app/shell/page_sessions.hpp"
#include "app/shell/close_guard.hpp"
#include "app/data_dir.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/facilities.hpp"
#include "app/shell/menu_model.hpp"
#include "app/shell/rendering.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/updater.hpp"
#include "app/shell/window_state.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

const Logger& log() {
  static const Logger logger("corvalith::shell::window");
  return logger;
}

// Runs `fn` on the main loop's next turn; callable from any thread.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// GVariant strings must be UTF-8; a reply carrying invalid bytes (a server's
// text) gets U+FFFD in their place rather than being lost.
std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

void log_js_failure(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log().debug("page script failed: {}", error->message);
    g_error_free(error);
  }
}

std::optional<std::pair<guint, GdkModifierType>> parse_shortcut(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int mods = 0;
  while (true) {
    if (text.starts_with("Ctrl+")) {
      mods |= GDK_CONTROL_MASK;
      text.remove_prefix(5);
    } else if (text.starts_with("Alt+")) {
      mods |= GDK_MOD1_MASK;
      text.remove_prefix(4);
    } else if (text.starts_with("Shift+")) {
      mods |= GDK_SHIFT_MASK;
      text.remove_prefix(6);
    } else {
      break;
    }
  }
  if (text.size() != 1) return std::nullopt;
  const char c = text[0];
  const guint key = gdk_unicode_to_keyval(static_cast<guint32>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return std::make_pair(key, static_cast<GdkModifierType>(mods));
}

// The menu bar in the page's two themes, so the window reads as one surface.
constexpr std::string_view kMenuCss = R"css(
menubar.cv-dark, menu.cv-dark { background-color: #202328; color: #d8dbe0; }
menubar.cv-dark { border-bottom: 1px solid #343840; }
menubar.cv-dark > menuitem:hover, menu.cv-dark menuitem:hover { background-color: #2e3239; color: #d8dbe0; }
menu.cv-dark accelerator { color: #8b919b; }
menu.cv-dark separator { background-color: #343840; }
menubar.cv-light, menu.cv-light { background-color: #eeeff1; color: #1d2025; }
menubar.cv-light { border-bottom: 1px solid #d3d6db; }
menubar.cv-light > menuitem:hover, menu.cv-light menuitem:hover { background-color: #e3e5e8; color: #1d2025; }
menu.cv-light accelerator { color: #5f6671; }
menu.cv-light separator { background-color: #d3d6db; }
)css";

// Tells the shell which theme the page shows (the root element's data-theme),
// now and on every change; the menu bar follows it.
constexpr std::string_view kThemeScript = R"js(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cvTheme;
  if (!handler || !document.documentElement) return;
  const post = () => {
    const theme = document.documentElement.dataset.theme;
    if (theme) handler.postMessage(theme);
  };
  new MutationObserver(post).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  post();
})();
)js";

class WindowShell;

class GtkDialogs final : public DialogProvider {
 public:
  explicit GtkDialogs(WindowShell& shell) : shell_(shell) {}
  void show(const DialogRequest& request, Reply reply) override;

 private:
  WindowShell& shell_;
};

class WindowProcess final : public ProcessControl {
 public:
  explicit WindowProcess(WindowShell& shell) : shell_(shell) {}
  void exit(int code) override;
  void restart() override;

 private:
  WindowShell& shell_;
};

class WindowOpener final : public UrlOpener {
 public:
  explicit WindowOpener(WindowShell& shell) : shell_(shell) {}
  Result<void> open(const std::string& url) override;

 private:
  WindowShell& shell_;
};

// One page view and the load it shows; replies to requests of an earlier
// load are dropped, since their promises died with that page.
struct PageView {
  WindowShell* shell = nullptr;
  std::uint64_t id = 0;
  WebKitWebView* view = nullptr;
  std::uint64_t generation = 0;
  bool crash_noted = false;  // the reload under way after a crash has said what it closed
};

// One load of one view: what its sessions belong to.
std::string page_key(const PageView& page) { return fmt::format("{}:{}", page.id, page.generation); }

class WindowShell {
 public:
  explicit WindowShell(const ShellRun& run)
      : run_(run), dialogs_(*this), process_(*this), opener_(*this) {}

  Result<ShellOutcome> run();

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  void quit();
  // Closing by the user (the window's close button, Quit): asks first while
  // sessions hold transactions.
  void request_close();
  // After the page let go: asks about open transactions, then quits.
  void settle_and_close();
  // The page holds `count` tabs of unsaved edits: Discard closes, Cancel
  // keeps the window and has the page list them.
  void ask_about_unsaved(const std::string& question, const std::string& detail);
  void request_exit(int code, bool restart) {
    outcome_.exit_code = code;
    outcome_.restart = restart;
    // The page's own exit or restart keeps what was typed up to it, as a signal does.
    post_to_main([this] { store_page_then_quit(); });
  }
  void emit(std::string event, std::string payload);
  // Ended from outside (a signal): the page stores the drafts it holds
  // (within a few seconds), and the program ends without a question.
  void store_page_then_quit();
  // The page's process ended under it: the reloaded page says what that
  // closed, as the reload takes the page's sessions and their transactions.
  void reload_after_crash(PageView& page);
  // A load of `page` over an earlier one ends that one's sessions: the new
  // page says what that closed, an open transaction above all.
  void page_loaded_again(PageView& page);

 private:
  // The saved connections `page` holds sessions of, and its open transactions.
  std::pair<std::size_t, std::size_t> held_by(const PageView& page) const;
  WebKitWebContext* make_web_context();
  PageView* make_view();
  void build_menu(GtkWidget* box, GtkAccelGroup* accel);
  void set_menu_theme(std::string_view theme);
  void run_menu_action(MenuAction action);
  void restore_window_state();
  void record_window_state();
  void save_window_state();
  void on_message(PageView& page, JSCValue* message);
  void deliver_reply(std::uint64_t view_id, std::uint64_t generation, double id, bool ok, const std::string& json);
  void ask_before_closing(std::size_t count);
  void roll_back_and_quit();
  // Jobs run: Stop ends them (their tools' groups too) and goes on closing;
  // Cancel, the default, keeps the window and the jobs.
  void ask_before_stopping(const std::vector<std::string>& jobs);
  // A modal question of the close with Cancel, the default, and `accept`.
  GtkWidget* closing_question(const std::string& question, const std::string& detail,
                              const char* accept);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer data);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data);

  const ShellRun run_;
  GtkDialogs dialogs_;
  WindowProcess process_;
  WindowOpener opener_;
  std::shared_ptr<Updater> updater_;
  std::unique_ptr<Facilities> facilities_;
  std::shared_ptr<CommandHost> host_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<PageSessions> page_sessions_;
  std::shared_ptr<const CloseGuard> close_guard_;
  std::shared_ptr<AppState> app_state_;
  std::unique_ptr<SingleInstance> instance_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  PageView* main_view_ = nullptr;
  // The menu bar and its menus, drawn in the colours of the page's theme.
  std::vector<GtkWidget*> menu_widgets_;
  std::string menu_theme_;
  std::map<std::uint64_t, std::unique_ptr<PageView>> views_;
  std::uint64_t next_view_id_ = 1;
  // The last size and position in the normal state, kept while maximized or
  // full screen so that the restored window comes back to it.
  WindowGeometry geometry_;
  bool saved_ = false;
  bool quitting_ = false;
  // The close question is up, or the rollbacks after it are running.
  bool closing_ = false;
  bool devtools_ = false;
  ShellOutcome outcome_;
};

void WindowProcess::exit(int code) { shell_.request_exit(code, false); }
void WindowProcess::restart() { shell_.request_exit(0, true); }

Result<void> WindowOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(shell_.window(), url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(AppError::unsupported(fmt::format("Cannot open the link: {}", message)));
  }
  return {};
}

struct FileDialogJob {
  Reply reply;
  DialogKind kind;
  bool multiple;
};

void GtkDialogs::show(const DialogRequest& request, Reply reply) {
  if (request.kind == DialogKind::message || request.kind == DialogKind::confirm) {
    const bool confirm = request.kind == DialogKind::confirm;
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (confirm) type = GTK_MESSAGE_QUESTION;
    if (request.level == "warning") type = GTK_MESSAGE_WARNING;
    if (request.level == "error") type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(shell_.window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               request.message->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title ? request.title->c_str() : std::string(kProductName).c_str());
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* job = static_cast<FileDialogJob*>(data);
          if (job->kind == DialogKind::confirm) {
            job->reply(true, response == GTK_RESPONSE_OK ? "true" : "false");
          } else {
            job->reply(true, "null");
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new FileDialogJob{std::move(reply), request.kind, false},
        [](gpointer data, GClosure*) { delete static_cast<FileDialogJob*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
    return;
  }

  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request.kind == DialogKind::save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  } else if (request.kind == DialogKind::folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                                             shell_.window(), action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::open && request.multiple);
  if (request.kind == DialogKind::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.confirm_replace ? TRUE : FALSE);
  }
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (request.default_path && !request.default_path->empty()) {
    const std::filesystem::path path(*request.default_path);
    if (request.kind == DialogKind::save) {
      if (path.has_parent_path() && path.is_absolute()) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (path.is_absolute()) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    }
  }
  g_signal_connect_data(
      native, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* job = static_cast<FileDialogJob*>(data);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        std::string out;
        json::Writer w(out);
        bool usable = true;
        auto add = [&](const char* name) {
          if (!g_utf8_validate(name, -1, nullptr)) usable = false;
          w.value(std::string_view(name));
        };
        if (response != GTK_RESPONSE_ACCEPT) {
          w.null();
        } else if (job->multiple) {
          w.begin_array();
          GSList* names = gtk_file_chooser_get_filenames(chooser);
          for (GSList* it = names; it; it = it->next) add(static_cast<const char*>(it->data));
          g_slist_free_full(names, g_free);
          w.end_array();
        } else {
          gchar* name = gtk_file_chooser_get_filename(chooser);
          if (name) {
            add(name);
            g_free(name);
          } else {
            w.null();
          }
        }
        if (usable) {
          job->reply(true, std::move(out));
        } else {
          job->reply(false, serialize_error_reply(AppError::invalid_input(
                                "The chosen path is not valid UTF-8 and cannot be used.")));
        }
        g_object_unref(dialog);
      }),
      new FileDialogJob{std::move(reply), request.kind, request.kind == DialogKind::open && request.multiple},
      [](gpointer data, GClosure*) { delete static_cast<FileDialogJob*>(data); }, G_CONNECT_DEFAULT);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

WebKitWebContext* WindowShell::make_web_context() {
  const std::filesystem::path data = run_.data_dir / "webview";
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path cache = cache_home && cache_home[0] == '/'
                                    ? std::filesystem::path(cache_home) / run_.context.identifier
                                    : run_.data_dir / "webview-cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &WindowShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin gets the secure-context APIs (crypto.randomUUID); CORS
  // lets module scripts load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (run_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&WindowShell::on_automation_started), this);
    log().warn("automation is allowed: a WebDriver client may drive the window");
  }
  return context;
}

void WindowShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path ? raw_path : "/";
  std::optional<Asset> asset;
  if (is_app_uri(uri)) {
    asset = path == "/corvalith-bridge.js" ? asset_set_bridge().find("/webkit.js") : self->run_.context.pages.find(path);
  }
  if (!asset) {
    log().debug("no packaged file for {}", uri);
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string content_type(mime_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, content_type.substr(0, content_type.find(';')).c_str());
  // Headers set here replace the response's own, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", self->run_.context.content_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean WindowShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log().warn("refused navigation to {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log().warn("refused a new window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Whatever the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

gboolean WindowShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(self->window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), self->run_.context.product_name.c_str());
  // alert and confirm block the page until answered, so this one is modal
  // in the old way.
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

gboolean WindowShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                      gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  if (self->devtools_) return FALSE;
  std::vector<WebKitContextMenuItem*> unwanted;
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        break;
      default:
        unwanted.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : unwanted) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

PageView* WindowShell::make_view() {
  auto page = std::make_unique<PageView>();
  page->shell = this;
  page->id = next_view_id_++;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "cv");
  g_signal_connect(content, "script-message-received::cv",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* page = static_cast<PageView*>(data);
                     page->shell->on_message(*page, webkit_javascript_result_get_js_value(result));
                   }),
                   page.get());
  webkit_user_content_manager_register_script_message_handler(content, "cvTheme");
  g_signal_connect(content, "script-message-received::cvTheme",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     static_cast<WindowShell*>(data)->set_menu_theme(text);
                     g_free(text);
                   }),
                   this);
  WebKitUserScript* theme_script = webkit_user_script_new(
      std::string(kThemeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, theme_script);
  webkit_user_script_unref(theme_script);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (!has_gpu_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    static const bool said = (log().info("no GPU on this machine: the page is drawn without GL"), true);
    (void)said;
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            run_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  page->view = view;

  g_signal_connect(view, "decide-policy", G_CALLBACK(&WindowShell::on_decide_policy), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&WindowShell::on_script_dialog), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(&WindowShell::on_context_menu), this);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* page = static_cast<PageView*>(data);
                     page->shell->page_loaded_again(*page);
                     ++page->generation;
                   }),
                   page.get());
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* page = static_cast<PageView*>(data);
                     log().error("the page's web process ended (reason {}); reloading", static_cast<int>(reason));
                     page->shell->reload_after_crash(*page);
                   }),
                   page.get());
  // A dropped file would navigate the view to it; paths come from dialogs.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  PageView* raw = page.get();
  views_[raw->id] = std::move(page);
  return raw;
}

void WindowShell::on_message(PageView& page, JSCValue* message) {
  const gchar* uri = webkit_web_view_get_uri(page.view);
  if (!uri || !is_app_uri(uri)) {
    log().warn("dropped a message from {}", uri ? uri : "an unknown page");
    return;
  }
  if (!jsc_value_is_object(message)) {
    log().warn("dropped a message that is not an object");
    return;
  }
  JSCValue* id_value = jsc_value_object_get_property(message, "id");
  JSCValue* command_value = jsc_value_object_get_property(message, "command");
  JSCValue* args_value = jsc_value_object_get_property(message, "args");
  const bool has_id = jsc_value_is_number(id_value);
  const double id = has_id ? jsc_value_to_double(id_value) : 0;
  std::string command;
  if (jsc_value_is_string(command_value)) {
    gchar* text = jsc_value_to_string(command_value);
    command = text;
    g_free(text);
  }
  // The bridge sends the arguments as JSON text; a page that posts an object
  // gets it written out here.
  std::optional<std::string> args;
  if (jsc_value_is_undefined(args_value) || jsc_value_is_null(args_value)) {
    args = "{}";
  } else if (jsc_value_is_string(args_value)) {
    gchar* text = jsc_value_to_string(args_value);
    args = text;
    g_free(text);
  } else if (gchar* text = jsc_value_to_json(args_value, 0)) {
    args = text;
    g_free(text);
  }
  g_object_unref(id_value);
  g_object_unref(command_value);
  g_object_unref(args_value);
  // Without an id there is nobody to answer.
  if (!has_id) {
    log().warn("dropped a message without an id");
    return;
  }

  const std::uint64_t view_id = page.id;
  const std::uint64_t generation = page.generation;
  Reply deliver = [this, view_id, generation, id](bool ok, std::string json) {
    post_to_main([this, view_id, generation, id, ok, json = valid_utf8(std::move(json))] {
      deliver_reply(view_id, generation, id, ok, json);
    });
  };
  Reply reply = reply_once(std::move(deliver), command);
  if (args && page_sessions_) reply = page_sessions_->track(page_key(page), command, *args, std::move(reply));
  if (command.empty()) {
    reply(false, json_string("The request names no command."));
    return;
  }
  if (!args) {
    reply(false, json_string(fmt::format("invalid args `{}` for command `{}`: {}", "args", command,
                                    "the arguments cannot be written as JSON")));
    return;
  }
  channel_->route(std::move(command), std::move(*args), std::move(reply));
}

void WindowShell::deliver_reply(std::uint64_t view_id, std::uint64_t generation, double id, bool ok,
                                const std::string& json) {
  auto found = views_.find(view_id);
  if (found == views_.end() || found->second->generation != generation) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "id", "d", id);
  // Booleans do not cross into the page as arguments; 1 and 0 do.
  g_variant_dict_insert(&dict, "ok", "i", ok ? 1 : 0);
  g_variant_dict_insert(&dict, "json", "s", json.c_str());
  static constexpr std::string_view kBody = "if (window.__cvReply) window.__cvReply(id, ok, json);";
  webkit_web_view_call_async_javascript_function(found->second->view, kBody.data(), static_cast<gssize>(kBody.size()),
                                                 g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                                                 &log_js_failure, nullptr);
}

void WindowShell::emit(std::string event, std::string payload) {
  post_to_main([this, event = valid_utf8(std::move(event)), payload = valid_utf8(std::move(payload))] {
    static constexpr std::string_view kBody = "if (window.__cvEvent) window.__cvEvent(event, payload);";
    for (auto& [id, page] : views_) {
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "event", "s", event.c_str());
      g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
      webkit_web_view_call_async_javascript_function(page->view, kBody.data(), static_cast<gssize>(kBody.size()),
                                                     g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                                                     &log_js_failure, nullptr);
    }
  });
}

void WindowShell::build_menu(GtkWidget* box, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  menu_widgets_.push_back(bar);
  struct ItemData {
    WindowShell* shell;
    MenuAction action;
  };
  for (const Submenu& submenu : application_menu(run_.context.product_name)) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(gtk_mnemonic(submenu.title).c_str());
    GtkWidget* menu = gtk_menu_new();
    menu_widgets_.push_back(menu);
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuEntry& entry : submenu.entries) {
      if (entry.action == MenuAction::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(gtk_mnemonic(entry.label).c_str());
      if (auto shortcut = parse_shortcut(entry.shortcut)) {
        gtk_widget_add_accelerator(item, "activate", accel, shortcut->first, shortcut->second, GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* d = static_cast<ItemData*>(data);
                              d->shell->run_menu_action(d->action);
                            }),
                            new ItemData{this, entry.action},
                            [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, G_CONNECT_DEFAULT);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kMenuCss.data(), static_cast<gssize>(kMenuCss.size()), nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(bar), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The page starts dark unless its settings say otherwise; it reports its theme once loaded.
  set_menu_theme("dark");
}

void WindowShell::set_menu_theme(std::string_view theme) {
  if (theme != "dark" && theme != "light") return;
  if (theme == menu_theme_) return;
  menu_theme_ = std::string(theme);
  for (GtkWidget* widget : menu_widgets_) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_style_context_remove_class(style, theme == "dark" ? "cv-light" : "cv-dark");
    gtk_style_context_add_class(style, theme == "dark" ? "cv-dark" : "cv-light");
  }
}

void WindowShell::run_menu_action(MenuAction action) {
  GtkWindow* win = window();
  WebKitWebView* view = main_view_ ? main_view_->view : nullptr;
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action) {
    case MenuAction::separator: break;
    case MenuAction::about:
      gtk_show_about_dialog(win, "program-name", run_.context.product_name.c_str(), "version",
                            run_.context.version.c_str(), nullptr);
      break;
    // The desktop has no application hiding; the window goes to the task bar.
    case MenuAction::hide: gtk_window_iconify(win); break;
    case MenuAction::hide_others: {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* it = toplevels; it; it = it->next) {
        if (it->data != win && gtk_widget_get_visible(GTK_WIDGET(it->data))) gtk_window_iconify(GTK_WINDOW(it->data));
      }
      g_list_free(toplevels);
      break;
    }
    case MenuAction::quit: request_close(); break;
    case MenuAction::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuAction::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuAction::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuAction::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuAction::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuAction::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuAction::minimize: gtk_window_iconify(win); break;
    case MenuAction::maximize:
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      break;
    case MenuAction::toggle_full_screen:
      if (geometry_.fullscreen) {
        gtk_window_unfullscreen(win);
      } else {
        gtk_window_fullscreen(win);
      }
      break;
  }
}

void WindowShell::restore_window_state() {
  const WindowDefinition& def = run_.context.main_window;
  const WindowStates states = load_window_states(run_.data_dir / kWindowStateFile);
  std::optional<WindowGeometry> saved;
  if (auto found = states.find(def.label); found != states.end()) saved = found->second;
  std::vector<ScreenRect> monitors;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    monitors.push_back({r.x, r.y, r.width, r.height});
  }
  WindowGeometry g = geometry_to_restore(saved, def, monitors);
  GtkWindow* win = window();
  gtk_window_set_default_size(win, g.width, g.height);
  if (g.x && g.y) gtk_window_move(win, *g.x, *g.y);
  gtk_window_set_decorated(win, g.decorated);
  if (g.maximized) gtk_window_maximize(win);
  if (g.fullscreen) gtk_window_fullscreen(win);
  geometry_ = g;
}

void WindowShell::record_window_state() {
  GtkWindow* win = window();
  if (!gtk_widget_get_realized(window_) || geometry_.maximized || geometry_.fullscreen) return;
  int w = 0;
  int h = 0;
  gtk_window_get_size(win, &w, &h);
  geometry_.width = w;
  geometry_.height = h;
  // Wayland hides window positions; only X11 reports a real one.
  GdkDisplay* display = gdk_display_get_default();
  if (display && g_str_has_prefix(G_OBJECT_TYPE_NAME(display), "GdkX11")) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(win, &x, &y);
    geometry_.x = x;
    geometry_.y = y;
  }
}

void WindowShell::save_window_state() {
  if (saved_ || window_ == nullptr) return;
  saved_ = true;
  record_window_state();
  geometry_.visible = gtk_widget_get_visible(window_);
  geometry_.decorated = gtk_window_get_decorated(window());
  const std::filesystem::path file = run_.data_dir / kWindowStateFile;
  WindowStates states = load_window_states(file);
  states[run_.context.main_window.label] = geometry_;
  if (auto written = save_window_states(file, states); !written) {
    log().warn("window state not saved: {}", written.error().message);
  }
}

// How long the window waits for the page to say whether it holds unsaved edits.
constexpr guint kPageAnswerSecs = 3;

// Keys typed just before the end may still wait in the queue between the
// window and the page, which takes them one at a time: the page first lets
// them arrive (until 150 ms pass without one, 1.5 s at most, well inside
// kPageAnswerSecs), then stores its drafts.
constexpr std::string_view kSettleThenFlush =
    "await new Promise((done) => {"
    "  const start = performance.now(); let last = start;"
    "  const seen = () => { last = performance.now(); };"
    "  const kinds = ['keydown', 'keyup', 'beforeinput', 'input', 'compositionend'];"
    "  for (const k of kinds) window.addEventListener(k, seen, true);"
    "  const check = () => {"
    "    const now = performance.now();"
    "    if (now - last < 150 && now - start < 1500) return void setTimeout(check, 25);"
    "    for (const k of kinds) window.removeEventListener(k, seen, true);"
    "    done();"
    "  };"
    "  setTimeout(check, 25);"
    "});"
    "if (window.__cvFlush) await window.__cvFlush();";

// A text property of the page's answer; empty when it has none.
std::string text_property(JSCValue* object, const char* name) {
  std::string out;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

void WindowShell::request_close() {
  if (quitting_ || closing_) return;
  // The page first: it says what holds edits that only it has (tabs, a
  // half-filled dialog), in the words of the question. A page that does not
  // answer in time cannot hold the window.
  if (!main_view_ || !webkit_web_view_get_is_web_process_responsive(main_view_->view)) {
    settle_and_close();
    return;
  }
  closing_ = true;
  // Freed by the reply, which comes also when the timer has cancelled the call.
  struct Asked {
    WindowShell* shell;
    GCancellable* cancel;
    guint timer;
  };
  auto* asked = new Asked{this, g_cancellable_new(), 0};
  asked->timer = g_timeout_add_seconds(kPageAnswerSecs, [](gpointer data) -> gboolean {
    auto* a = static_cast<Asked*>(data);
    a->timer = 0;
    g_cancellable_cancel(a->cancel);
    return G_SOURCE_REMOVE;
  }, asked);
  // The page's drafts are stored before the answer, whatever the user chooses.
  static const std::string kBody =
      std::string(kSettleThenFlush) + " return window.__cvUnsaved ? window.__cvUnsaved(0) : 0;";
  webkit_web_view_call_async_javascript_function(
      main_view_->view, kBody.data(), static_cast<gssize>(kBody.size()), nullptr, nullptr, nullptr, asked->cancel,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* asked = static_cast<Asked*>(data);
        if (asked->timer != 0) g_source_remove(asked->timer);
        g_object_unref(asked->cancel);
        WindowShell* self = asked->shell;
        delete asked;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // {count, question, detail}, or null when nothing is held.
        std::string question;
        std::string detail;
        if (value && jsc_value_is_object(value)) {
          question = text_property(value, "question");
          detail = text_property(value, "detail");
        }
        if (value) g_object_unref(value);
        if (error) {
          log().warn("the page did not say whether it holds unsaved edits: {}", error->message);
          g_error_free(error);
        }
        self->closing_ = false;
        if (self->quitting_) return;
        if (!question.empty()) {
          self->ask_about_unsaved(question, detail);
        } else {
          self->settle_and_close();
        }
      },
      asked);
}

void WindowShell::store_page_then_quit() {
  if (quitting_) return;
  if (!main_view_ || !webkit_web_view_get_is_web_process_responsive(main_view_->view)) {
    quit();
    return;
  }
  auto* cancel = g_cancellable_new();
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kPageAnswerSecs, [](gpointer data) -> gboolean {
    g_cancellable_cancel(static_cast<GCancellable*>(data));
    return G_SOURCE_REMOVE;
  }, g_object_ref(cancel), g_object_unref);
  static const std::string kBody = std::string(kSettleThenFlush) + " return 0;";
  webkit_web_view_call_async_javascript_function(
      main_view_->view, kBody.data(), static_cast<gssize>(kBody.size()), nullptr, nullptr, nullptr, cancel,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          log().warn("the page did not store its drafts before the end: {}", error->message);
          g_error_free(error);
        }
        static_cast<WindowShell*>(data)->quit();
      },
      this);
  g_object_unref(cancel);
}

void WindowShell::ask_about_unsaved(const std::string& question, const std::string& detail) {
  closing_ = true;
  GtkWidget* dialog = gtk_message_dialog_new(
      window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", question.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), run_.context.product_name.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Discard and close", GTK_RESPONSE_ACCEPT,
                         nullptr);
  // Enter or Escape alone never loses work.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* self = static_cast<WindowShell*>(data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     self->closing_ = false;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       self->settle_and_close();
                       return;
                     }
                     static constexpr std::string_view kShow = "if (window.__cvUnsaved) window.__cvUnsaved(1);";
                     if (self->main_view_) {
                       webkit_web_view_call_async_javascript_function(
                           self->main_view_->view, kShow.data(), static_cast<gssize>(kShow.size()), nullptr, nullptr,
                           nullptr, nullptr, &log_js_failure, nullptr);
                     }
                   }),
                   this);
  gtk_widget_show(dialog);
}

void WindowShell::settle_and_close() {
  if (quitting_ || closing_) return;
  if (close_guard_) {
    if (const std::vector<std::string> jobs = close_guard_->running_jobs(); !jobs.empty()) {
      ask_before_stopping(jobs);
      return;
    }
  }
  const std::vector<std::string> open = close_guard_ ? close_guard_->sessions_to_settle() : std::vector<std::string>{};
  if (open.empty()) {
    quit();
    return;
  }
  ask_before_closing(open.size());
}

GtkWidget* WindowShell::closing_question(const std::string& question, const std::string& detail,
                                         const char* accept) {
  GtkWidget* dialog = gtk_message_dialog_new(
      window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), run_.context.product_name.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  // Enter or Escape alone never loses work.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return dialog;
}

void WindowShell::ask_before_closing(std::size_t count) {
  closing_ = true;
  GtkWidget* dialog = closing_question(close_question(count),
                                       count == 1 ? "Closing rolls back its uncommitted changes."
                                                  : "Closing rolls back their uncommitted changes.",
                                       "_Roll back and close");
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* self = static_cast<WindowShell*>(data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       self->roll_back_and_quit();
                     } else {
                       self->closing_ = false;
                     }
                   }),
                   this);
  gtk_widget_show(dialog);
}

void WindowShell::ask_before_stopping(const std::vector<std::string>& jobs) {
  closing_ = true;
  const std::string question = stop_jobs_question(jobs);
  GtkWidget* dialog = closing_question(
      question, close_guard_ ? close_guard_->stop_jobs_detail() : stop_jobs_detail({}), "_Stop and close");
  // A job may end while the question is up: its text follows what runs now,
  // so that it never asks to stop a job that has finished.
  if (close_guard_) {
    struct Follow {
      std::shared_ptr<const CloseGuard> guard;
      GtkWidget* dialog;
      std::string shown;
    };
    const guint source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 300,
        +[](gpointer data) -> gboolean {
          auto* f = static_cast<Follow*>(data);
          const CloseGuard::StopQuestion now = f->guard->stop_question();
          if (now.question == f->shown) return G_SOURCE_CONTINUE;
          f->shown = now.question;
          g_object_set(f->dialog, "text", now.question.c_str(), "secondary-text", now.detail.c_str(), nullptr);
          if (GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(f->dialog), GTK_RESPONSE_ACCEPT)) {
            // The same key as before (Alt+S): a key pressed as the text
            // changes still closes, and never reaches Cancel's Alt+C.
            gtk_button_set_label(GTK_BUTTON(accept), now.running ? "_Stop and close" : "Clo_se");
          }
          return G_SOURCE_CONTINUE;
        },
        new Follow{close_guard_, dialog, question}, +[](gpointer data) { delete static_cast<Follow*>(data); });
    g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(+[](gpointer id) { g_source_remove(GPOINTER_TO_UINT(id)); }),
                             GUINT_TO_POINTER(source));
  }
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* self = static_cast<WindowShell*>(data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (response != GTK_RESPONSE_ACCEPT) {
                       self->closing_ = false;
                       return;
                     }
                     std::thread([self, guard = self->close_guard_] {
                       guard->stop_jobs(kStopJobsLimit);
                       // Then the transactions, as any close.
                       post_to_main([self] {
                         self->closing_ = false;
                         self->settle_and_close();
                       });
                     }).detach();
                   }),
                   this);
  gtk_widget_show(dialog);
}

void WindowShell::roll_back_and_quit() {
  // The state is kept as the user left the window, before it goes away.
  save_window_state();
  gtk_widget_hide(window_);
  // Sessions are taken again now: the page may have committed or opened a
  // transaction while the question was up.
  std::thread([this, guard = close_guard_] {
    const RollbackReport report = guard->roll_back(guard->sessions_to_settle());
    if (!report.failed.empty()) {
      log().warn("closing with {} of the sessions' transactions not rolled back", report.failed.size());
    }
    post_to_main([this] { quit(); });
  }).detach();
  // Each statement has its own time limit, but a connection that hangs in
  // the network library could ignore it; the window closes regardless.
  g_timeout_add_seconds(
      3 * kRollbackTimeoutSecs,
      [](gpointer data) -> gboolean {
        log().error("the rollbacks before closing did not finish in time; closing without them");
        static_cast<WindowShell*>(data)->quit();
        return G_SOURCE_REMOVE;
      },
      this);
}

std::pair<std::size_t, std::size_t> WindowShell::held_by(const PageView& page) const {
  if (!page_sessions_) return {0, 0};
  const std::vector<std::string> held = page_sessions_->held(page_key(page));
  std::size_t open = 0;
  if (close_guard_) {
    for (const std::string& id : close_guard_->sessions_to_settle()) open += std::ranges::count(held, id);
  }
  return {page_sessions_->connections_held(page_key(page)), open};
}

void WindowShell::page_loaded_again(PageView& page) {
  if (!page_sessions_) return;
  const bool noted = std::exchange(page.crash_noted, false);
  if (!noted && app_state_ && !quitting_) {
    const auto [connections, open] = held_by(page);
    // Stored here, on the thread the new page's first calls queue behind,
    // so its first read of the notices finds it.
    if (std::string text = page_reload_notice(connections, open); !text.empty()) {
      log().warn("the reloaded page says: {}", text);
      if (auto stored = add_start_notice(*app_state_, std::move(text)); !stored) {
        log().error("the reloaded page will not tell what the reload closed: {}", stored.error().message);
      }
    }
  }
  // A reload ends the page that opened the sessions.
  page_sessions_->page_gone(page_key(page));
}

void WindowShell::reload_after_crash(PageView& page) {
  if (quitting_) return;
  const auto [connections, open] = held_by(page);
  WebKitWebView* view = page.view;
  if (!app_state_) {
    webkit_web_view_reload(view);
    return;
  }
  page.crash_noted = true;
  // Noted before the reload, so the new page finds it among its first reads.
  std::string text = page_crash_notice(connections, open);
  log().warn("the reloaded page says: {}", text);
  std::thread([state = app_state_, view, text = std::move(text)]() mutable {
    if (auto noted = add_start_notice(*state, std::move(text)); !noted) {
      log().error("the reloaded page will not tell of the crash: {}", noted.error().message);
    }
    post_to_main([view] { webkit_web_view_reload(view); });
  }).detach();
}

void WindowShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  log().info("a WebDriver session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->run_.context.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The program has one window; every new browsing context the driver asks
  // for is that window's view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto* shell = static_cast<WindowShell*>(data);
                     return shell->main_view_ ? shell->main_view_->view : nullptr;
                   }),
                   self);
}

void WindowShell::quit() {
  if (quitting_) return;
  quitting_ = true;
  save_window_state();
  // Every way out (a signal, the page's exit, a close after the questions)
  // takes the running jobs and their tools along.
  if (close_guard_) close_guard_->stop_jobs(kStopJobsLimit);
  if (close_guard_) close_guard_->note_transactions_left();
  if (close_guard_) close_guard_->note_workspaces_not_kept();
  gtk_main_quit();
}

Result<ShellOutcome> WindowShell::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(AppError::internal("Cannot open the display."));
  }
  // Before the store opens: a second window on the same data would write
  // its own tabs and drafts over the first one's.
  instance_ = std::make_unique<SingleInstance>(run_.context.identifier, run_.data_dir, [this] {
    if (window_ != nullptr) gtk_window_present(window());
  });
  if (instance_->role() == InstanceRole::raised_other) {
    log().info("another Corvalith runs on {}; its window was raised", run_.data_dir.string());
    std::fprintf(stderr, "Corvalith is already running on this data folder; its window was brought to the front.\n");
    return outcome_;
  }
  if (run_.folder_held_elsewhere) {
    // Held by a process this bus cannot reach: a window of another session
    // or a browser-mode core.
    log().info("another Corvalith holds {}", run_.data_dir.string());
    std::fprintf(stderr, "%s\n", std::string(kDataFolderBusy).c_str());
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               std::string(kDataFolderBusy).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), run_.context.product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return ShellOutcome{1, false};
  }
  const char* devtools = std::getenv("CORVALITH_DEVTOOLS");
  devtools_ = devtools != nullptr && devtools[0] != '\0';

  // The core's set-up (the store opening above all) needs neither the
  // display nor the main loop, so it runs while the window and the page's
  // web process start; the page's first command waits in the main loop,
  // which runs only once the host is here.
  ShellServices services;
  services.app_identifier = run_.context.identifier;
  services.data_dir = run_.data_dir;
  services.emit = [this](std::string_view event, std::string payload) { emit(std::string(event), std::move(payload)); };
  auto setup = std::async(std::launch::async, [this, services] { return run_.setup(services); });

  web_context_ = make_web_context();
  main_view_ = make_view();
  const std::string start = fmt::format("{}/{}", kAppOrigin, run_.context.main_window.page);

  const WindowDefinition& def = run_.context.main_window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = window();
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_role(win, def.label.c_str());
  gtk_widget_set_name(window_, def.label.c_str());
  GdkGeometry hints{};
  hints.min_width = def.min_width;
  hints.min_height = def.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(win, accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  build_menu(box, accel);
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(main_view_->view), TRUE, TRUE, 0);
  restore_window_state();

  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<WindowShell*>(data)->record_window_state();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     auto* self = static_cast<WindowShell*>(data);
                     self->geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     self->geometry_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   this);
  // The window is never destroyed by the toolkit: it stays while the user
  // decides, and the main loop's end takes it away.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<WindowShell*>(data)->request_close();
                     return TRUE;
                   }),
                   this);
  // SIGHUP: the terminal it was started from closing.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<WindowShell*>(data)->store_page_then_quit();
      return G_SOURCE_REMOVE;
    }, this);
  }

  auto host = setup.get();
  if (!host) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    return std::unexpected(std::move(host.error()));
  }
  host_ = std::move(*host);
  auto* sessions = dynamic_cast<SessionStateSource*>(host_.get());
  if (sessions) app_state_ = sessions->session_state();
  close_guard_ = std::make_shared<const CloseGuard>(app_state_);

  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  updater_ = std::make_shared<Updater>(UpdaterConfig{effective_feed_url(run_.context.update_feed.url),
                                                     run_.context.update_feed.public_key, run_.context.version, exe});
  facilities_ = std::make_unique<Facilities>(dialogs_, updater_, process_, &opener_);
  channel_ = std::make_unique<Channel>(*host_, run_.context.permissions, facilities_.get());
  page_sessions_ = std::make_unique<PageSessions>(host_);

  webkit_web_view_load_uri(main_view_->view, start.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(main_view_->view));
  log().info("window open on {}", start);
  gtk_main();
  return outcome_;
}

}  // namespace

Result<ShellOutcome> run_window_shell(const ShellRun& run) {
  // Replies and events may still arrive from worker threads while the
  // process ends, so the shell is never destroyed.
  auto* shell = new WindowShell(run);
  return shell->run();
}

}  // namespace cv::app
