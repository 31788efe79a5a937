/*
 * Runs a GTK application whose one window shows a WebKit page, and carries calls and events
 * between that page and the native side. `run` builds the shell, the commands and the context,
 * then enters the GTK loop; the first command line sets up the application and creates the window.
 * A page call arrives as a script message, is checked against the current token and goes either to
 * the plugin host or to the general dispatcher, which may answer later from a worker. Events
 * travel the other way through `emit`, and wait in a bounded queue until the page listens for
 * their name. One `Shell` holds the shared state, and its window, view and event queue are touched
 * on the GTK thread.
 */
#include "shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "acl.hpp"
#include "app.hpp"
#include "app_context.hpp"
#include "assets.hpp"
#include "dispatch.hpp"
#include "paths.hpp"
#include "platform/known_folders.hpp"
#include "platform/system.hpp"
#include "plugins.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/registry.hpp"

namespace vorn::desktop {

namespace {

// The same name stands in the signal detail "script-message-with-reply-received::vorn" and in the
// `window.webkit.messageHandlers` lookup of the bridge script. If they differ, page calls never
// reach `on_script_message`.
constexpr const char* kHandlerName = "vorn";

// The test build's switches: a context builder that fails, and a wrong digest for the page.
bool test_switch(const char* name) {
#ifdef VORN_SHELL_TEST_SWITCHES
  // Only the exact value "1" turns a switch on; "true", "01" or an empty value leave it off.
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
#else
  (void)name;
  // Without the build macro the environment is not read at all, so a variable set on the user's
  // machine changes nothing.
  return false;
#endif
}

// Sixteen random bytes written as hex give a token of 32 characters, for example one byte 0x0f
// becomes "0f".
std::string random_token() {
  std::uint8_t bytes[16];
  platform::random_bytes(bytes);
  return util::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// Yields a quoted and escaped literal that can be pasted into script source. Event names and the
// token go through here, since a quote or backslash in them would otherwise end the literal early
// and change the script.
std::string js_string(std::string_view text) {
  std::string out;
  util::append_json_string(out, text);
  return out;
}

// Declared ahead because the two classes refer to each other: the application keeps a reference to
// the shell, and the shell owns the application. Members that look inside `Shell` are therefore
// defined further down.
class Shell;

// The application as commands see it; events go to the page on the GTK thread.
class GtkShellApp final : public App {
 public:
  // Keeps only a reference, so the shell has to outlive this object and each event it has queued
  // for the GTK thread.
  explicit GtkShellApp(Shell& shell);
  ~GtkShellApp() override { runtime_->shutdown(); }
  void emit(const std::string& event, const util::Json& payload) override;
  // Parses the launch arguments afresh on each call, so the answer depends on `launch_args_`
  // having been filled by `on_command_line`.
  std::optional<util::Json> cli_matches() const override { return cli_matches_for(launch_args_); }
  runtime::Handle runtime() const override { return runtime_->handle(); }
  std::optional<fs::path> program_dir() const override;

  // The arguments of the first launch without the program name; stays empty until the command line
  // arrives.
  std::vector<std::string> launch_args_;

 private:
  Shell& shell_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

// The state shared by the GTK and WebKit callbacks, which receive it as their raw `data` pointer.
// It must therefore stay at one address for as long as the loop runs; `run` allocates it once and
// holds it until the process ends.
class Shell {
 public:
  AppContext context;
  // These three pointers stay null until `run` creates the application and `create_window` the
  // window and view. Commands are registered before that, so they test `window` when they are
  // called, not when they are added.
  GtkApplication* gtk_app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The secret that the current top document must send with each call. It is empty until the first
  // load starts, and an empty token matches no call.
  std::string token;
  std::unique_ptr<GtkShellApp> app;
  std::shared_ptr<FsScope> scope;
  std::unique_ptr<PluginHost> plugins;
  std::vector<std::string> argv;  // for restart
  // True between the first drag motion and the leave or drop; it tells an entering drag from one
  // that is moving on.
  bool dragging = false;

  // Events for a name the page does not listen to yet wait until it does (the launch paths come
  // before the page has loaded); the page's listeners register through "plugin:event|listen".
  std::set<std::string> listened;
  // Events in the order they came, for names missing from `listened`. The queue outlives a page
  // load, so an event sent while the page reloads is still there for the new document.
  std::deque<std::pair<std::string, util::Json>> early_events;
  // Caps the memory held for names that nobody ever listens to. When a 257th event is queued, the
  // oldest one is dropped, whatever its name.
  static constexpr std::size_t kEarlyEventsKept = 256;

  void emit_to_page(const std::string& event, const util::Json& payload) {
    // Before the view exists the event is dropped, not queued; the queue only bridges the time
    // between creating the view and the page's first listen.
    if (view == nullptr) return;
    if (!listened.contains(event)) {
      early_events.emplace_back(event, payload);
      if (early_events.size() > kEarlyEventsKept) early_events.pop_front();
      return;
    }
    // The test for `__VORN_EVENT__` makes the call a no-op in a document that has no bridge. The
    // payload is pasted in as JSON, which reads as a script expression, and invalid UTF-8 in it is
    // replaced because a strict dump would throw.
    std::string script = "window.__VORN_EVENT__ && window.__VORN_EVENT__(" + js_string(event) + "," +
                         payload.dump(-1, ' ', false, util::Json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void page_listens(const std::string& event) {
    // Only the first listener of a name releases its waiting events. A second listener of the same
    // name adds nothing here and gets no replay of what the first one received.
    if (!listened.insert(event).second) return;
    std::deque<std::pair<std::string, util::Json>> keep;
    std::vector<util::Json> due;
    // Splits the queue by name and keeps the order within both parts. With a, b, a waiting and a
    // listen for "a", both a payloads become due in their order and b stays queued.
    for (auto& [name, payload] : early_events) {
      if (name == event) {
        due.push_back(std::move(payload));
      } else {
        keep.emplace_back(std::move(name), std::move(payload));
      }
    }
    // The queue is put back before anything is sent. The name is already in `listened`, so
    // `emit_to_page` passes the due payloads straight to the page and does not queue them again.
    early_events = std::move(keep);
    for (const auto& payload : due) emit_to_page(event, payload);
  }

  void inject_bridge();
  void create_window();
  void add_window_plugins();
};

// ---------------------------------------------------------------------------------------------
// Running on the GTK thread

struct MainCall {
  std::function<void()> fn;
};

// Takes ownership of the heap call and frees it on return. The source must therefore be removed
// after one run; keeping it would call through freed memory.
gboolean run_main_call(gpointer data) {
  std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
  call->fn();
  return G_SOURCE_REMOVE;
}

// Worker answers and events reach WebKit only on the GTK thread. (g_main_context_invoke would run
// the call on a worker thread that happens to acquire the default context between two loop
// iterations, so a call from elsewhere always goes through an idle source.)
void on_gtk_thread(std::function<void()> fn) {
  // On the thread that owns the default context the function runs at once, before this call
  // returns. Such a call can overtake ones that workers queued earlier, so order holds only among
  // calls from the same side.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  // The default priority, higher than the usual idle one, keeps replies and events from waiting
  // behind redraw work. `run_main_call` takes over the allocated call.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, nullptr);
}

GtkShellApp::GtkShellApp(Shell& shell) : shell_(shell) { runtime_ = std::move(runtime::Runtime::create().value()); }

void GtkShellApp::emit(const std::string& event, const util::Json& payload) {
  Shell* shell = &shell_;
  // The event and payload are captured by value because the caller's references may be gone when
  // the idle source runs. The shell is captured as a plain pointer and must still exist then.
  on_gtk_thread([shell, event, payload] { shell->emit_to_page(event, payload); });
}

std::optional<fs::path> GtkShellApp::program_dir() const {
  std::error_code ec;
  // The kernel's link names the running executable itself, whatever `argv[0]` or the working
  // folder say. For a program at /opt/app/bin/x the result is /opt/app/bin; a link that can't be
  // read gives no folder.
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self.parent_path();
}

// ---------------------------------------------------------------------------------------------
// The second launch

void on_second_instance(Shell& shell, const std::vector<std::string>& argv, const std::string& cwd) {
  // The running window comes to the front even when the second launch brought no paths.
  if (shell.window != nullptr) gtk_window_present(shell.window);
  auto paths = second_launch_paths(argv);
  if (paths.empty()) return;
  // The paths were given to the second launch: relative ones count from its folder.
  std::vector<std::string> handed;
  // A path is joined to the launch folder only if it is not empty, not absolute, not a "vorn:"
  // address, and the folder is known. From /srv/docs, "a/b.md" is handed over as /srv/docs/a/b.md,
  // while "/tmp/c.md" stays as it is.
  for (const auto& p : paths) {
    const bool relative = !p.starts_with("vorn:") && !p.empty() && !fs::path(p).is_absolute() && !cwd.empty();
    handed.push_back(relative ? (fs::path(cwd) / p).string() : p);
  }
  // Has to come before the payload loop, which moves the strings out of `paths`, and before the
  // event, so that the paths are already handed over when the page reacts to it.
  shell.app->handed_paths().hand_over_arguments(handed);
  util::Json payload = util::Json::array();
  for (auto& p : paths) payload.push_back(std::move(p));
  shell.app->emit("open-paths", payload);
}

// ---------------------------------------------------------------------------------------------
// The page scheme and the asset scheme

void finish_with(WebKitURISchemeRequest* request, std::string_view bytes, const char* mime, const std::string& policy,
                 const std::string& allow_origin) {
  // The stream gets its own copy of the bytes and frees it with `g_free`. WebKit reads the stream
  // after this function returns, and `on_asset_request` frees its buffer right away, so lending
  // the caller's memory would not do.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()),
                                                             static_cast<gssize>(bytes.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // An empty policy or origin means the header is left out altogether, not sent with an empty
  // value.
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  if (!allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
    // The answer was made for one origin; this tells caches not to reuse it for a request from
    // another.
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now, so the ones made here are given up.
  g_object_unref(response);
  g_object_unref(stream);
}

// Ends the request with a "not found" error, so the page sees a failed load and not an empty body.
// Each request must be finished exactly once, which is why callers return straight after this.
void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The bare root is served as the index page. The rewrite comes before both the asset lookup and
  // `policy_for`, so the two work on the same path.
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = shell->context.assets->find(path);
  if (asset == nullptr) {
    fail_request(request, "no such page: " + path);
    return;
  }
  std::string policy = policy_for(shell->context, path);
  if (test_switch("VORN_TEST_WRONG_DIGEST")) {
    // Every digest of the page replaced by one that names no script.
    policy = shell->context.csp + " 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  }
  finish_with(request, asset->bytes, std::string(asset->mime).c_str(), policy, {});
}

// Local files for the page: the registered spaces, the extensions folder and what the person
// handed over (picks and drops of this run, and the paths kept from earlier ones, so that a
// restored image tab still shows).
AssetRoots asset_roots(const Shell& shell) {
  // Built anew for each asset request, and the registry of spaces is loaded again each time. A
  // file picked or a space mounted a moment ago therefore counts for the next request without any
  // cache to refresh.
  AssetRoots roots;
  roots.others = shell.scope->extra_roots();
  for (auto& p : shell.app->handed_paths().list()) roots.others.push_back(std::move(p));
  roots.others.push_back(paths::extensions_dir());
  // Only mounted spaces become roots; they are kept apart from the other roots, so
  // `decide_asset_request` can tell the two kinds from each other.
  for (const auto& entry : workspace::SpacesRegistry::load(app_data_dir()).mounted)
    roots.spaces.emplace_back(entry.path);
  return roots;
}

std::optional<std::string> request_origin(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // A request without headers and one without an Origin header both give no value, which stays
  // distinct from an Origin that is present but empty.
  if (headers == nullptr) return std::nullopt;
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin == nullptr) return std::nullopt;
  return std::string(origin);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Escapes are undone before the path is resolved, so "/a%20b.png" is looked up as "/a b.png". A
  // malformed escape gives null, which becomes an empty path here.
  char* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  std::string path = unescaped ? unescaped : "";
  g_free(unescaped);
  auto resolved = resolve_for_scope(path);
  const auto origin = request_origin(request);
  AssetDecision decision;
  // A path that can't be resolved leaves the decision at its default, and that default has to mean
  // refusal: the read below dereferences `resolved` without a test of its own. The decision and
  // the read both use the resolved path, not the text of the request.
  if (resolved) decision = decide_asset_request(*resolved, origin, asset_roots(*shell));
  if (!decision.allowed) {
    fail_request(request, "asset protocol not configured to allow the path: " + path);
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(resolved->c_str(), &contents, &length, nullptr)) {
    fail_request(request, "cannot read " + path);
    return;
  }
  gboolean uncertain = FALSE;
  // The type is guessed from the file name together with the content. `type` is GLib's own content
  // type, so it still has to be turned into a MIME type, with a generic binary type as the
  // fallback.
  gchar* type = g_content_type_guess(resolved->c_str(), reinterpret_cast<const guchar*>(contents), length, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  finish_with(request, std::string_view(contents, length), mime ? mime : "application/octet-stream", {},
              decision.allow_origin);
  g_free(mime);
  g_free(type);
  g_free(contents);
}

// ---------------------------------------------------------------------------------------------
// The bridge

std::string bridge_script(const std::string& token) {
  // The token lives in the closure and isn't a property of the bridge. `listen` stores the
  // function before it posts, so events released by that call find it. `invoke` parses the reply
  // text and rejects with a plain string, not an Error. `deliver` walks a copy of the listeners,
  // so one may remove itself meanwhile, and one that throws does not stop the rest. Properties
  // defined this way can't be reassigned or redefined by page code.
  return R"JS((() => {
  const token = )JS" +
         js_string(token) + R"JS(;
  const handler = window.webkit.messageHandlers.)JS" +
         kHandlerName + R"JS(;
  const listeners = new Map();
  let next = 1;
  const reason = (e) => (e && e.message !== undefined ? e.message : String(e));
  const bridge = Object.freeze({
    invoke(cmd, args) {
      return handler.postMessage({ token, cmd: String(cmd), args: args === undefined ? {} : args })
        .then((text) => JSON.parse(text), (e) => { throw reason(e); });
    },
    listen(event, fn) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, fn);
      handler.postMessage({ token, cmd: "plugin:event|listen", args: { event: String(event) } }).catch(() => {});
      return () => listeners.get(event) && listeners.get(event).delete(id);
    },
  });
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (set) for (const fn of [...set.values()]) { try { fn(payload); } catch (e) { console.error(e); } }
  };
  Object.defineProperty(window, "__VORN_BRIDGE__", { value: bridge });
  Object.defineProperty(window, "__VORN_EVENT__", { value: deliver });
})();)JS";
}

// Replaces the token and the script that carries it as a pair. Old scripts are removed first,
// otherwise the next document would also run a bridge with an outdated token. Injection is limited
// to the top frame, so embedded frames get no bridge, and happens at document start, before the
// page's own scripts look for it.
void Shell::inject_bridge() {
  token = random_token();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_remove_all_scripts(manager);
  std::string source = bridge_script(token);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Owns one reference on the reply and one on the script context, which keeps both alive while a
// worker prepares the answer. Copies of the struct share these two references, so just one of the
// copies may be used to answer.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Answers the page and releases both references, so it must run exactly once for each message and
// on the GTK thread. A success travels as JSON text that the bridge parses; a failure travels as
// bare text, with string errors sent without JSON quotes.
void send_reply(PendingReply pending, bool ok, const util::Json& value) {
  if (ok) {
    std::string text = value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, v);
    g_object_unref(v);
  } else {
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// Includes "://" in the comparison, so a longer scheme that merely begins with the same letters
// does not match. A view that has no address yet counts as foreign.
bool page_is_ours(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageScheme) + "://");
}

// Returning TRUE tells WebKit that the reply is taken care of, now or later, so each path through
// here has to lead to one `send_reply`. The references are taken first because the reply may be
// sent after this handler has returned.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  util::Json message;
  if (gchar* json = jsc_value_to_json(value, 0)) {
    auto parsed = util::parse_json(json);
    g_free(json);
    // Input that doesn't parse leaves `message` null; it then fails the object tests below and is
    // refused like a wrong token.
    if (parsed) message = std::move(*parsed);
  }
  std::string name;
  if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) name = message["cmd"];
  const bool token_ok = message.is_object() && message.contains("token") && message["token"].is_string() &&
                        message["token"].get<std::string>() == shell->token && !shell->token.empty();
  // Only the top frame of "main" at our own scheme holds the token.
  if (!token_ok || !page_is_ours(shell->view)) {
    send_reply(pending, false, util::Json("Command " + name + " not allowed by ACL"));
    return TRUE;
  }
  // A call without arguments is given an empty object, so commands can look up keys without first
  // testing for null.
  util::Json args = message.contains("args") ? message["args"] : util::Json::object();

  if (name.starts_with("plugin:")) {
    Caller caller;  // the window "main", its web view, our own page
    // Plugin commands run here on the GTK thread and answer before the handler returns, which is
    // what lets them call GTK directly. A slow one holds up the whole window.
    auto result = shell->plugins->call(*shell->app, name, args, caller);
    if (result) {
      send_reply(pending, true, *result);
    } else {
      send_reply(pending, false, util::Json(result.error()));
    }
    return TRUE;
  }
  // May be called from any thread; the reply itself is moved to the GTK thread. The pointers in
  // `pending` are copied along without new references, so the responder is good for one call.
  auto responder = [pending](bool ok, util::Json v) {
    on_gtk_thread([pending, ok, v = std::move(v)] { send_reply(pending, ok, v); });
  };
  InvokeMessage invoke{name, std::move(args), responder};
  // A false result means that no command has this name and the responder was not taken up, so the
  // reply is sent here.
  if (!handle_invoke(*shell->app, invoke)) send_reply(pending, false, util::Json(not_found_text(name)));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // TRUE says the decision has been made here, FALSE leaves it to WebKit's default. Only
  // navigations are examined; a missing address becomes an empty string, matches no prefix and is
  // ignored like a foreign link.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The web view shows our own pages (and blank, data and blob frames) only; links to the web
    // go to the system's browser through the opener.
    const std::string_view u = uri ? uri : "";
    const bool ours = u.starts_with(std::string(kPageScheme) + "://") || u.starts_with("about:") ||
                      u.starts_with("data:") || u.starts_with("blob:");
    if (!ours) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // The new document has registered nothing yet. Clearing the names makes events wait again
    // until it listens, and lets its first listen count as new in `page_listens`.
    shell->listened.clear();
    // A new document in the top frame gets a new token.
    shell->inject_bridge();
  }
}

// File drops: the page hears "vorn://drag-enter", "vorn://drag-over", "vorn://drag-leave" and
// "vorn://drag-drop" {paths}; a dropped file or folder widens the file-system and asset scopes.
gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // GTK reports motion over and over with no separate enter signal. The flag turns the first
  // report into "drag-enter" and the later ones into "drag-over".
  if (!shell->dragging) {
    shell->dragging = true;
    shell->emit_to_page("vorn://drag-enter", util::Json{{"paths", util::Json::array()}});
  } else {
    shell->emit_to_page("vorn://drag-over", util::Json::object());
  }
  return FALSE;  // the web view goes on with its own handling
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->dragging) return;
  // GTK sends a leave right before the drop too; the drop follows within the same loop turn.
  shell->dragging = false;
  // Sent once per drag, as the flag has just been cleared. Because the leave also precedes a drop,
  // the page can see "drag-leave" shortly before "drag-drop".
  shell->emit_to_page("vorn://drag-leave", util::Json::object());
}

// The scopes are widened and the paths handed over before the page hears of the drop, so it can
// read the files as soon as the event arrives. Entries that are not local file addresses are
// skipped, and if none is left no event is sent. Folders are allowed with everything below them.
void on_drop(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->dragging = false;
  gchar** uris = gtk_selection_data_get_uris(selection);
  // Dropped text or other data without a list of addresses is left to the web view.
  if (uris == nullptr) return;
  util::Json paths = util::Json::array();
  for (gchar** u = uris; *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (!file) continue;
    std::error_code ec;
    if (fs::is_directory(file, ec)) {
      shell->scope->allow_folder(file, true);
    } else {
      shell->scope->allow_file(file);
    }
    shell->app->handed_paths().hand_over(file);
    paths.push_back(std::string(file));
    g_free(file);
  }
  g_strfreev(uris);
  if (!paths.empty()) shell->emit_to_page("vorn://drag-drop", util::Json{{"paths", paths}});
}

// Closing the window: a page that listens for "vorn://close-requested" decides (it saves its
// session and destroys the window itself); otherwise the window closes at once.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // FALSE lets GTK go on and destroy the window, TRUE keeps it open. The page then ends it with
  // "plugin:window|destroy", which raises no new delete event; "plugin:window|close" would come
  // back here and ask again.
  if (!shell->listened.contains("vorn://close-requested")) return FALSE;
  shell->emit_to_page("vorn://close-requested", util::Json::object());
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The window and its built-in commands

void load_icon(Shell& shell) {
  // Each size is decoded on its own, and one that works is enough. The warning is logged only when
  // none does, with the last decoding error, or the initial text if no image was found.
  const AssetTable& icons = embedded_icons();
  std::string error = "no icon is embedded";
  GList* list = nullptr;
  for (const char* name : {"/32x32.png", "/128x128.png"}) {
    const Asset* png = icons.find(name);
    if (png == nullptr) continue;
    // No free function is given, so the stream reads the embedded bytes in place; it is released
    // before the next image is taken.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png->bytes.data(), static_cast<gssize>(png->bytes.size()), nullptr);
    GError* err = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &err);
    g_object_unref(stream);
    if (pixbuf) {
      list = g_list_append(list, pixbuf);
    } else if (err) {
      error = err->message;
      g_error_free(err);
    }
  }
  if (list == nullptr) {
    log::write_to("vorn::image", log::Level::Warn, "", "default_icon_unavailable",
                  "failed to load the default window icon from the application icon resource: " + error);
    return;
  }
  gtk_window_set_default_icon_list(list);
  gtk_window_set_icon_list(shell.window, list);
  // GTK keeps its own references to the icons, so the list and the references made here are
  // released together.
  g_list_free_full(list, g_object_unref);
}

// A machine with no GPU render node (a virtual machine, a remote or virtual display) would composite
// the page through software GL, which costs the first frame several hundred milliseconds; painting
// without compositing is quicker there.
bool has_render_node() {
  std::error_code ec;
  // A missing or unreadable folder sets `ec`, the loop is skipped and the answer is false. An
  // entry such as "renderD128" counts, "card0" does not.
  for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The steps depend on one another: both schemes are registered and all signals connected before
// the address is loaded, so that the first request, the first load event and the first message
// find their handlers. `on_command_line` allows this to run only while there is no window.
void Shell::create_window() {
  const WindowConfig& w = context.window;
  window = GTK_WINDOW(gtk_application_window_new(gtk_app));
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, w.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(window, w.resizable ? TRUE : FALSE);
  load_icon(*this);

  WebKitWebContext* web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_page_request, this, nullptr);
  // Marked secure so that the page is not treated as insecure content, and open to cross-origin
  // requests so that the page can fetch from the scheme under the usual origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context, "asset", on_asset_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(manager, "script-message-with-reply-received::vorn", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", manager, nullptr));
  // The view holds its own reference to the manager, and `inject_bridge` later gets the manager
  // back from the view.
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  const char* console = std::getenv("VORN_WEB_CONSOLE");
  // Page console output reaches stdout only when the variable is exactly "1".
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console && std::strcmp(console, "1") == 0);
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const std::string url = scheme + "://" + std::string(kPageHost) + "/" + w.url;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

CommandResult window_state(Shell* s, const std::function<util::Json(GdkWindowState)>& f) {
  if (!s->window) return std::unexpected(std::string("window not found"));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s->window));
  // A window that has not been realized has no GDK window yet. Its state is taken as 0, so the
  // questions about minimized and fullscreen answer false and not with an error.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  return f(state);
}

std::string dialog_title(const util::Json& a, const char* fallback) {
  // The type is tested at each level before going deeper, so a missing or oddly typed title falls
  // back and does not throw.
  if (a.contains("options") && a["options"].is_object() && a["options"].contains("title") &&
      a["options"]["title"].is_string()) {
    return a["options"]["title"].get<std::string>();
  }
  return fallback;
}

// Adds the commands that need the window, the page or GTK. It runs before the window exists, so
// the lambdas hold the shell's address and read its members at each call. They also rely on being
// called on the GTK thread, as `on_script_message` does.
void Shell::add_window_plugins() {
  Shell* s = this;
  PluginHost& h = *plugins;
  // Wraps a function that returns nothing into a command that answers null. Commands built this
  // way report success even when there is no window to act on.
  auto unit = [](auto fn) {
    return [fn](App&, const util::Json& a) -> CommandResult {
      fn(a);
      return util::Json(nullptr);
    };
  };
  h.add("plugin:window|set_focus", unit([s](const util::Json&) {
          if (s->window) gtk_window_present(s->window);
        }));
  h.add("plugin:window|close", unit([s](const util::Json&) {
          if (s->window) gtk_window_close(s->window);
        }));
  h.add("plugin:window|destroy", unit([s](const util::Json&) {
          if (s->window) gtk_widget_destroy(GTK_WIDGET(s->window));
        }));
  h.add("plugin:window|minimize", unit([s](const util::Json&) {
          if (s->window) gtk_window_iconify(s->window);
        }));
  h.add("plugin:window|maximize", unit([s](const util::Json&) {
          if (s->window) gtk_window_maximize(s->window);
        }));
  h.add("plugin:window|unmaximize", unit([s](const util::Json&) {
          if (s->window) gtk_window_unmaximize(s->window);
        }));
  // Looks at the window's present state instead of keeping a flag, so it stays right when the user
  // maximizes the window by other means.
  auto toggle = unit([s](const util::Json&) {
    if (!s->window) return;
    if (gtk_window_is_maximized(s->window)) {
      gtk_window_unmaximize(s->window);
    } else {
      gtk_window_maximize(s->window);
    }
  });
  h.add("plugin:window|toggle_maximize", toggle);
  h.add("plugin:window|internal_toggle_maximize", toggle);
  h.add("plugin:window|request_user_attention", unit([s](const util::Json&) {
          if (s->window) gtk_window_set_urgency_hint(s->window, TRUE);
        }));
  h.add("plugin:window|start_dragging", unit([s](const util::Json&) {
          if (!s->window) return;
          // The call comes through a message and carries no mouse event, so the pointer's position
          // is asked from the seat. The drag starts as if button 1 were held there.
          GdkDisplay* display = gdk_display_get_default();
          GdkSeat* seat = gdk_display_get_default_seat(display);
          GdkDevice* pointer = gdk_seat_get_pointer(seat);
          gint x = 0, y = 0;
          gdk_device_get_position(pointer, nullptr, &x, &y);
          gtk_window_begin_move_drag(s->window, 1, x, y, GDK_CURRENT_TIME);
        }));
  h.add("plugin:window|is_maximized", [s](App&, const util::Json&) -> CommandResult {
    return util::Json(s->window && gtk_window_is_maximized(s->window));
  });
  h.add("plugin:window|is_minimized", [s](App&, const util::Json&) {
    return window_state(s, [](GdkWindowState st) { return util::Json((st & GDK_WINDOW_STATE_ICONIFIED) != 0); });
  });
  h.add("plugin:window|is_fullscreen", [s](App&, const util::Json&) {
    return window_state(s, [](GdkWindowState st) { return util::Json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
  });
  h.add("plugin:window|is_focused", [s](App&, const util::Json&) -> CommandResult {
    return util::Json(s->window && gtk_window_is_active(s->window));
  });
  h.add("plugin:window|is_visible", [s](App&, const util::Json&) -> CommandResult {
    return util::Json(s->window && gtk_widget_get_visible(GTK_WIDGET(s->window)));
  });
  h.add("plugin:window|is_decorated", [s](App&, const util::Json&) -> CommandResult {
    return util::Json(s->window && gtk_window_get_decorated(s->window));
  });
  h.add("plugin:window|is_resizable", [s](App&, const util::Json&) -> CommandResult {
    return util::Json(s->window && gtk_window_get_resizable(s->window));
  });
  // Fixed answers that don't look at the window.
  for (const char* key : {"plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
                          "plugin:window|is_enabled"}) {
    h.add(key, [](App&, const util::Json&) -> CommandResult { return util::Json(true); });
  }
  h.add("plugin:window|is_always_on_top", [](App&, const util::Json&) -> CommandResult { return util::Json(false); });
  h.add("plugin:window|title", [s](App&, const util::Json&) -> CommandResult {
    return util::Json(s->window ? gtk_window_get_title(s->window) : "");
  });
  // The inner and outer size share this one answer, in GTK's logical pixels; `scale_factor` gives
  // the ratio to device pixels. Without a window both numbers are 0.
  auto size = [s](App&, const util::Json&) -> CommandResult {
    gint w = 0, hgt = 0;
    if (s->window) gtk_window_get_size(s->window, &w, &hgt);
    return util::Json{{"width", w}, {"height", hgt}};
  };
  h.add("plugin:window|inner_size", size);
  h.add("plugin:window|outer_size", size);
  auto position = [s](App&, const util::Json&) -> CommandResult {
    gint x = 0, y = 0;
    if (s->window) gtk_window_get_position(s->window, &x, &y);
    return util::Json{{"x", x}, {"y", y}};
  };
  h.add("plugin:window|inner_position", position);
  h.add("plugin:window|outer_position", position);
  h.add("plugin:window|scale_factor", [s](App&, const util::Json&) -> CommandResult {
    return util::Json(s->window ? gtk_widget_get_scale_factor(GTK_WIDGET(s->window)) : 1);
  });
  h.add("plugin:window|get_all_windows",
        [](App&, const util::Json&) -> CommandResult { return util::Json::array({"main"}); });
  h.add("plugin:webview|get_all_webviews", [](App&, const util::Json&) -> CommandResult {
    return util::Json::parse(R"([{"windowLabel":"main","label":"main"}])");
  });

  // Events from the page go to every listener of the application.
  auto emit = [](App& app, const util::Json& a) -> CommandResult {
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
      return std::unexpected(std::string("missing required key event"));
    }
    // Goes through the application, not straight to the page, so a name without a listener waits
    // in the early queue like any native event. A missing payload is sent as null.
    app.emit(a["event"].get<std::string>(), a.contains("payload") ? a["payload"] : util::Json(nullptr));
    return util::Json(nullptr);
  };
  h.add("plugin:event|emit", emit);
  h.add("plugin:event|emit_to", emit);
  // Listeners live in the page's bridge; the shell learns which names the page listens to.
  h.add("plugin:event|listen", [s](App&, const util::Json& a) -> CommandResult {
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
      return std::unexpected(std::string("missing required key event"));
    }
    // Releases the waiting events before the listen call itself is answered. The bridge has stored
    // the function by then, so none of them is lost.
    s->page_listens(a["event"].get<std::string>());
    return util::Json(0);
  });
  // The name stays in `listened` until the next load. Events for it still go to the page, where
  // `deliver` finds no function and does nothing.
  h.add("plugin:event|unlisten", [](App&, const util::Json&) -> CommandResult { return util::Json(nullptr); });

  // The opener: never through a shell.
  h.add("plugin:opener|open_url", [](App&, const util::Json& a) -> CommandResult {
    if (!a.is_object() || !a.contains("url") || !a["url"].is_string()) {
      return std::unexpected(std::string("missing required key url"));
    }
    const std::string url = a["url"].get<std::string>();
    // The check comes before the launch, and its text becomes the page's error, so a refused
    // address never reaches the system's handler.
    if (auto refused = check_open_url(url)) return std::unexpected(*refused);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "cannot open the address";
      if (err) g_error_free(err);
      return std::unexpected(text);
    }
    return util::Json(nullptr);
  });
  h.add("plugin:opener|reveal_item_in_dir", [](App&, const util::Json& a) -> CommandResult {
    if (!a.is_object() || !a.contains("paths") || !a["paths"].is_array()) {
      return std::unexpected(std::string("missing required key paths"));
    }
    // Opens the folder that contains each item: /srv/docs/a.txt opens /srv/docs. Entries that are
    // not strings or give no file address are skipped, and a failed launch is not reported, so the
    // answer is null either way.
    for (const auto& p : a["paths"]) {
      if (!p.is_string()) continue;
      fs::path folder = fs::path(p.get<std::string>()).parent_path();
      gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
      if (uri) {
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        g_free(uri);
      }
    }
    return util::Json(nullptr);
  });

  // Dialogs: the native file chooser; picks widen the file-system scope.
  auto choose = [s](bool save) {
    return [s, save](App&, const util::Json& a) -> CommandResult {
      const util::Json options =
          a.contains("options") && a["options"].is_object() ? a["options"] : util::Json::object();
      const bool directory = options.value("directory", false);
      const bool multiple = options.value("multiple", false);
      const bool recursive = options.value("recursive", false);
      // Saving wins over `directory` in the choice of dialog, and it also turns off multiple
      // selection below.
      GtkFileChooserAction action =
          save ? GTK_FILE_CHOOSER_ACTION_SAVE
               : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
      std::string title = dialog_title(a, save ? "Save" : "Open");
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), s->window, action, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple && !save);
      if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                            options["defaultPath"].get<std::string>().c_str());
      }
      util::Json picked = nullptr;
      // Runs a nested main loop until the dialog closes, so timers, worker replies and other page
      // calls go on being handled in the middle of this command.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        util::Json list = util::Json::array();
        for (GSList* f = files; f; f = f->next) {
          const char* name = static_cast<const char*>(f->data);
          list.push_back(name);
          // The access is granted before the answer goes out, so the page can use the path at
          // once. A folder covers its subfolders only if the page asked for `recursive`.
          if (directory) {
            s->scope->allow_folder(name, recursive);
          } else {
            s->scope->allow_file(name);
          }
          s->app->handed_paths().hand_over(name);
        }
        g_slist_free_full(files, g_free);
        // A cancelled dialog answers null. With `multiple`, picking one file gives a list of one;
        // without it, or when saving, the answer is the bare path.
        if (!list.empty()) picked = (multiple && !save) ? list : list[0];
      }
      g_object_unref(chooser);
      return picked;
    };
  };
  h.add("plugin:dialog|open", choose(false));
  h.add("plugin:dialog|save", choose(true));
  h.add("plugin:dialog|message", [s](App&, const util::Json& a) -> CommandResult {
    // The text is passed as an argument to "%s" below, so a percent sign in it is shown and not
    // read as a format.
    std::string text = a.contains("message") && a["message"].is_string() ? a["message"].get<std::string>() : "";
    GtkWidget* dialog = gtk_message_dialog_new(s->window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK_CANCEL,
                                               "%s", text.c_str());
    std::string title = a.contains("title") && a["title"].is_string() ? a["title"].get<std::string>() : "Vorn";
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the dialog by other means than its OK button counts as "Cancel".
    return util::Json(response == GTK_RESPONSE_OK ? "Ok" : "Cancel");
  });

  // Restart: the same program with the same arguments.
  h.add("plugin:process|restart", [s](App&, const util::Json&) -> CommandResult {
    // `execv` wants an array of pointers that ends with null. The pointers lead into the shell's
    // own strings, which stay put until the call. On success the process image is replaced and
    // nothing after it runs, so reaching the return means failure.
    std::vector<char*> args;
    for (auto& a : s->argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    return std::unexpected(std::string("restart failed: ") + std::strerror(errno));
  });
}

// ---------------------------------------------------------------------------------------------
// Start

std::vector<std::string> command_line_args(GApplicationCommandLine* cmdline) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> out;
  // Copies the strings, the program name at index 0 included, so the array from GLib can be freed
  // here.
  for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  g_strfreev(argv);
  return out;
}

// Called in the first instance, both for its own launch and for each later one that the session
// bus forwards. A forwarded launch only hands over its paths; its own launch does the setup, once.
gint on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto argv = command_line_args(cmdline);
  if (g_application_command_line_get_is_remote(cmdline)) {
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    on_second_instance(*shell, argv, cwd ? cwd : "");
    return 0;
  }
  if (shell->window != nullptr) return 0;
  if (g_application_get_dbus_connection(gapp) == nullptr) {
    log::warn("SHELL", "single_instance_unavailable", "no session bus: a second launch will start another instance");
  }
  // Skips the program name: for "vorn a.md" only "a.md" is kept, and an empty argument list stays
  // empty. Set before the setup below, because `cli_matches` reads it.
  shell->app->launch_args_.assign(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  manage_initial_states(*shell->app);
  register_builtin_bodies();
  setup_app(*shell->app);
  // Comes last because it loads the page, whose calls need the states and command bodies from the
  // steps above.
  shell->create_window();
  return 0;
}

// Passes the input to the builder thread and its result back. No lock is needed, as `run` reads
// `ok` only after joining the thread.
struct ContextJob {
  AppContext* context;
  bool fail;
  bool ok = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->ok = build_app_context(*job->context, embedded_assets(), job->fail);
  return nullptr;
}

// Turns GLib's structured log records into the program's own log. A record without a domain is
// filed under "glib", and levels other than error, critical, warning and debug count as info.
GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value) {
      domain = static_cast<const char*>(fields[i].value);
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value) {
      // A negative length marks text that ends with a null byte; otherwise the length counts and
      // the value need not be terminated.
      message = fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                     : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
    }
  }
  log::Level l = log::Level::Info;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    l = log::Level::Error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    l = log::Level::Warn;
  } else if (level & G_LOG_LEVEL_DEBUG) {
    l = log::Level::Debug;
  }
  log::write_to(domain, l, "", "", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib takes a single writer function per process, so this may be called only once.
void route_glib_logging() { g_log_set_writer_func(glib_writer, nullptr, nullptr); }

// The order matters: the plugin host shares the scope, the window commands need the host, and the
// application's identifier comes out of the finished context. Once the loop starts, the callbacks
// use the shell through its raw address.
int run(int argc, char** argv) {
  auto shell = std::make_unique<Shell>();
  // Kept in full, program name included, because a restart passes the same list on.
  for (int i = 0; i < argc; ++i) shell->argv.emplace_back(argv[i]);
  shell->app = std::make_unique<GtkShellApp>(*shell);
  shell->scope = std::make_shared<FsScope>(app_data_dir(), platform::temp_dir());
  shell->plugins = std::make_unique<PluginHost>(shell->scope);
  add_windowless_plugins(*shell->plugins);
  shell->add_window_plugins();

  // The generated context, on a thread of its own with an 8 MiB stack.
  ContextJob job{&shell->context, test_switch("VORN_TEST_CONTEXT_PANIC")};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size has to be set on the attributes before the thread is created; it can't be changed
  // afterwards.
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::_Exit(101);
  }
  pthread_attr_destroy(&attr);
  // Waits for the builder, which writes into `job` and the shell's context. Both must stay
  // untouched by this thread until then.
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    // `_Exit` does not flush the C streams, so the text is pushed out first; the same holds for
    // stdout after the loop.
    std::fflush(stderr);
    std::_Exit(101);
  }

  // This flag makes GLib deliver each launch as a command line, and a second launch with the same
  // identifier sends its own to the first instance.
  shell->gtk_app = gtk_application_new(shell->context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->gtk_app, "command-line", G_CALLBACK(on_command_line), shell.get());
  int status = g_application_run(G_APPLICATION(shell->gtk_app), argc, argv);
  std::fflush(stdout);
  // The loop has ended: the process ends with its code, without tearing the shell down.
  std::_Exit(status);
}

}  // namespace vorn::desktop
