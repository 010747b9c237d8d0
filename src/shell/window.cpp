#include "shell/window.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "shell/web.h"

namespace tavik::shell {
namespace {

constexpr std::string_view kScheme = "tavik";
constexpr std::string_view kOrigin = "tavik://app/";
constexpr const char* kStartPage = "tavik://app/index.html";

// Owns a GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* adopt) : p(adopt) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

std::string mime_without_parameters(std::string_view type) { return std::string(type.substr(0, type.find(';'))); }

class Window : public Context {
 public:
  explicit Window(const Options& options) : options_(options), main_thread_(std::this_thread::get_id()) {}

  int run();

  // Context. Dialogs and URLs need the GTK main thread; a bound method runs on
  // a pool thread, so its request is handed to the main loop and awaited.
  base::Result<std::string> open_file_dialog(const FileDialog& dialog) override {
    std::string result;
    on_main([&] { result = file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, dialog); });
    return result;
  }
  base::Result<std::string> save_file_dialog(const FileDialog& dialog) override {
    std::string result;
    on_main([&] { result = file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, dialog); });
    return result;
  }
  void open_url(std::string_view url) override {
    std::string copy(url);
    on_main([&] { launch_uri(copy); });
  }

 private:
  struct PendingCall {
    Window* self;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    CallOutcome outcome;
  };

  void on_main(const std::function<void()>& work);
  std::string file_dialog(GtkFileChooserAction action, const FileDialog& dialog);
  void launch_uri(const std::string& uri);

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_call_done(gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);

  const Options& options_;
  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<boost::asio::thread_pool> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<bool> closing_{false};
};

void Window::on_main(const std::function<void()>& work) {
  if (std::this_thread::get_id() == main_thread_) {
    if (!closing_) work();
    return;
  }
  struct Job {
    const std::function<void()>* work;
    Window* self;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job{&work, this};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if (!j->self->closing_) (*j->work)();
        std::lock_guard lock(j->mu);
        j->done = true;
        j->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.mu);
  job.cv.wait(lock, [&] { return job.done; });
}

std::string Window::file_dialog(GtkFileChooserAction action, const FileDialog& spec) {
  Ref<GtkFileChooserNative> dialog(
      gtk_file_chooser_native_new(spec.title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr));
  auto* chooser = GTK_FILE_CHOOSER(dialog.get());
  if (!spec.filter_pattern.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(filter, spec.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, spec.filter_pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!spec.default_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.default_name.c_str());
  }
  std::string path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
      path = chosen;
      g_free(chosen);
    }
  }
  return path;
}

void Window::launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window_), uri.c_str(), GDK_CURRENT_TIME, &error)) {
    // The address itself stays out of the log: it may carry a query with secrets.
    base::logf("tavik: open in browser: %s", error ? error->message : "failed");
    if (error) g_error_free(error);
  }
}

void Window::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  if (uri.starts_with(kOrigin)) {
    auto rest = uri.substr(kOrigin.size());
    path = std::string(rest.substr(0, rest.find_first_of("?#")));
  }
  if (path.empty()) path = "index.html";
  std::string_view body;
  bool found = false;
  if (uri.starts_with(kOrigin)) {
    if (path == kBridgePath) {
      body = bridge_script();
      found = true;
    } else if (auto it = self->options_.assets->find(path); it != self->options_.assets->end()) {
      body = it->second;
      found = true;
    }
  }
  if (!found) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The page files are static data of the binary, so the stream borrows them.
  Ref<GInputStream> stream(g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
  Ref<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), mime_without_parameters(content_type(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Only our own pages may call the application.
  const char* page = webkit_web_view_get_uri(self->view_);
  if (!page || !std::string_view(page).starts_with(kOrigin)) {
    webkit_script_message_reply_return_error_message(reply, "forbidden");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  Json message = parse_from_page(text ? text : "");
  g_free(text);
  if (message.is_discarded() || !message.is_object() || !message.contains("name") || !message["name"].is_string() ||
      !message.contains("args") || !message["args"].is_array()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  auto* pending = new PendingCall{
      self, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
  ++self->in_flight_;
  boost::asio::post(*self->calls_,
                    [pending, name = message["name"].get<std::string>(), args = std::move(message["args"])] {
                      pending->outcome = dispatch(*pending->self->options_.bindings, name, args);
                      g_idle_add(&Window::on_call_done, pending);
                    });
  return TRUE;
}

gboolean Window::on_call_done(gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  auto* self = pending->self;
  if (!self->closing_) {
    if (pending->outcome.ok) {
      Ref<JSCValue> result(jsc_value_new_string(pending->js, pending->outcome.json.c_str()));
      webkit_script_message_reply_return_value(pending->reply, result.get());
    } else {
      webkit_script_message_reply_return_error_message(pending->reply, pending->outcome.error.c_str());
    }
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
  --self->in_flight_;
  return G_SOURCE_REMOVE;
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* self = static_cast<Window*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOrigin)) return FALSE;
  // The view that holds the bound methods shows our pages only; a link to the
  // web opens in the person's browser when they clicked it.
  webkit_policy_decision_ignore(decision);
  bool web = uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
  if (web && webkit_navigation_action_is_user_gesture(action)) self->launch_uri(uri);
  return TRUE;
}

int Window::run() {
  const auto& env = base::process_env();
  std::string data_dir = web_data_dir(env);
  std::string cache_home = env.get("XDG_CACHE_HOME");
  std::string home = base::home_dir(env);
  std::string cache_dir = !cache_home.empty() ? base::join_path(cache_home, "tavik")
                          : home.empty()      ? std::string()
                                              : base::join_path(home, ".cache/tavik");
  if (!data_dir.empty()) {
    if (auto st = base::make_dirs(data_dir, 0700); !st) base::logf("tavik: web storage: %v", st.error());
  }
  // Without a home folder the pages still work, with storage for this run only.
  Ref<WebKitWebsiteDataManager> data(
      data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                            cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr));
  Ref<WebKitWebContext> web(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_register_uri_scheme(web.get(), std::string(kScheme).c_str(), &Window::serve_asset, this, nullptr);
  // A secure origin keeps local storage and modern APIs available to the pages.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web.get()),
                                                        std::string(kScheme).c_str());

  Ref<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "tavik", nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::tavik", G_CALLBACK(&Window::on_message), this);
  std::string bridge(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry geometry{};
  geometry.min_width = options_.min_width;
  geometry.min_height = options_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // SIGINT and SIGTERM (a logout, a service manager) close the window, so the
  // shutdown hook still takes back what the application changed.
  std::vector<guint> signal_sources;
  for (int signal_number : {SIGINT, SIGTERM}) {
    signal_sources.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer window) -> gboolean {
          gtk_window_close(GTK_WINDOW(window));
          return G_SOURCE_CONTINUE;
        },
        window_));
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager", content.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
  // The pages are light documents; drawing them without the GPU works on every
  // X or Wayland server, where the accelerated path shows an empty window on
  // servers without direct rendering (virtual displays, remote desktops).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  calls_.emplace(kCallThreads);
  if (options_.startup) options_.startup(*this);
  webkit_web_view_load_uri(view_, kStartPage);
  gtk_widget_show_all(window_);
  gtk_main();
  for (guint source : signal_sources) g_source_remove(source);

  // The window is gone. Calls still running finish; their answers are dropped,
  // and dialogs they ask for answer "cancelled". The shutdown hook runs on a
  // thread of its own while this one keeps the main loop turning: a bound
  // method that holds a lock the hook wants may be waiting for the main loop
  // (a dialog), and must get its answer for the hook to go on.
  closing_ = true;
  std::atomic<bool> shut_down{false};
  std::thread hook([&] {
    if (options_.shutdown) options_.shutdown(*this);
    shut_down = true;
    g_main_context_wakeup(nullptr);
  });
  while (!shut_down || in_flight_ > 0) g_main_context_iteration(nullptr, TRUE);
  hook.join();
  calls_->join();
  return 0;
}

}  // namespace

std::string web_data_dir(const base::Env& env) {
  std::string data_home = env.get("XDG_DATA_HOME");
  if (!data_home.empty()) return base::join_path(data_home, "tavik");
  std::string home = base::home_dir(env);
  if (home.empty()) return {};
  return base::join_path(home, ".local/share/tavik");
}

base::Result<int> run_window(const Options& options) {
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");
  Window window(options);
  return window.run();
}

}  // namespace tavik::shell
