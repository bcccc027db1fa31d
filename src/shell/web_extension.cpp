// The web-process side of the command bridge, loaded by WebKit into the web
// process. For the main frame of the embedded front-end only, it installs the page
// bridge (window.__TESSALINE__), forwards the page's calls to the application as
// user messages, hands their answers back (raw-byte answers arrive as a memfd and
// become an ArrayBuffer with one copy; large JSON answers arrive the same way as
// their UTF-8 text, which the page bridge decodes) and delivers events. Other frames
// and other origins get nothing, so they cannot reach any command.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Reply kinds (must match the application side).
constexpr guint kReplyJson = 0;
constexpr guint kReplyError = 1;
constexpr guint kReplyBytes = 2;
constexpr guint kReplySharedJson = 3;  // JSON text in the message's memfd
constexpr guint kReplyPackedJson = 4;  // the same, with repeated fields written once

constexpr const char* kDispatchKey = "tessaline-dispatch";
constexpr const char* kTextBufferKey = "tessaline-text-buffer";
// The largest JSON answer text whose buffer is kept for the next one.
constexpr guint64 kKeptTextBufferBytes = guint64{32} << 20;

std::string g_origin;  // "tessaline-app://localhost"
std::string g_bridge;  // an expression: function (post, assetBase) -> event dispatcher
std::string g_asset_base;  // "http://127.0.0.1:<port>/<token>/"

bool is_trusted(WebKitFrame* frame) {
  if (!webkit_frame_is_main_frame(frame)) return false;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > g_origin.size() && u.compare(0, g_origin.size(), g_origin) == 0 && u[g_origin.size()] == '/';
}

// Calls `fn` with `args` (owned: released after the call), clearing any exception it
// throws. The arguments go in as values that are already protected from the page's
// collector: jsc_value_function_call() would make each of its C arguments into a new
// value kept in a list that the collector does not scan, so a collection set off
// while it makes the second string (frames of a few MB each keep the collector busy)
// frees the first before the function gets it, and the page then reads freed memory.
void call(JSCValue* fn, std::initializer_list<JSCValue*> args) {
  std::vector<JSCValue*> list(args);
  JSCValue* r = jsc_value_function_callv(fn, static_cast<guint>(list.size()), list.data());
  if (r) g_object_unref(r);
  jsc_context_clear_exception(jsc_value_get_context(fn));
  for (JSCValue* a : list) g_object_unref(a);
}

JSCValue* error_string(JSCContext* ctx, const char* message) {
  // The error value is a JSON string, as for the application's own errors.
  JSCValue* s = jsc_value_new_string(ctx, message);
  char* json = jsc_value_to_json(s, 0);
  g_object_unref(s);
  JSCValue* v = jsc_value_new_string(ctx, json ? json : "\"bridge error\"");
  g_free(json);
  return v;
}

// The `size` bytes of the reply's memfd, mapped read-only (nullptr and `error` when
// they cannot be).
void* map_reply(WebKitUserMessage* reply, guint64 size, std::string& error) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  int fd = fds ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (fd < 0) {
    error = "The result's shared memory is missing";
    return nullptr;
  }
  // Populated at once: one pass over the pages instead of a fault per page.
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    error = std::string("Failed to map the result: ") + std::strerror(errno);
    return nullptr;
  }
  return map;
}

JSCValue* new_array_buffer(JSCContext* ctx, guint64 size, std::string& error) {
  JSCValue* ctor = jsc_context_get_value(ctx, "ArrayBuffer");
  JSCValue* buffer = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
  g_object_unref(ctor);
  if (!buffer || !jsc_value_is_array_buffer(buffer)) {
    if (buffer) g_object_unref(buffer);
    jsc_context_clear_exception(ctx);
    error = "Failed to allocate the result buffer";
    return nullptr;
  }
  return buffer;
}

// Copies the reply's memfd into `buffer` (at least `size` bytes long).
bool copy_reply(WebKitUserMessage* reply, JSCValue* buffer, guint64 size, std::string& error) {
  if (size == 0) return true;
  void* map = map_reply(reply, size, error);
  if (!map) return false;
  gsize have = 0;
  void* dst = jsc_value_array_buffer_get_data(buffer, &have);
  std::memcpy(dst, map, have < size ? have : size);
  munmap(map, size);
  return true;
}

// A raw-byte answer: an ArrayBuffer of its own, which the page keeps.
JSCValue* bytes_value(JSCContext* ctx, WebKitUserMessage* reply, guint64 size, std::string& error) {
  JSCValue* buffer = new_array_buffer(ctx, size, error);
  if (!buffer) return nullptr;
  if (!copy_reply(reply, buffer, size, error)) {
    g_object_unref(buffer);
    return nullptr;
  }
  return buffer;
}

// A JSON answer's text: a Uint8Array over a buffer the page's document keeps for the
// next such answer (the bridge decodes the text at once and holds no reference), so a
// large answer lands in memory the engine already has instead of a new allocation of
// a few MB, each page of which costs a fault on first touch.
JSCValue* text_value(WebKitWebPage* page, JSCContext* ctx, WebKitUserMessage* reply, guint64 size,
                     std::string& error) {
  if (size > kKeptTextBufferBytes) return bytes_value(ctx, reply, size, error);
  auto* kept = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kTextBufferKey));
  // A buffer of another document (an answer that arrived after a navigation) is not
  // reused; one that is too small (or was detached by the page) is replaced.
  if (kept && jsc_value_get_context(kept) != ctx) kept = nullptr;
  gsize have = 0;
  if (kept && (!jsc_value_array_buffer_get_data(kept, &have) || have < size)) kept = nullptr;
  if (!kept) {
    kept = new_array_buffer(ctx, size, error);
    if (!kept) return nullptr;
    g_object_set_data_full(G_OBJECT(page), kTextBufferKey, kept, g_object_unref);
  }
  if (!copy_reply(reply, kept, size, error)) return nullptr;
  return jsc_value_new_typed_array_with_buffer(kept, JSC_TYPED_ARRAY_UINT8, 0, static_cast<gssize>(size));
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  JSCValue* callback = static_cast<JSCValue*>(data);
  JSCContext* ctx = jsc_value_get_context(callback);
  GError* gerror = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &gerror);

  guint kind = kReplyError;
  JSCValue* value = nullptr;
  if (!reply) {
    value = error_string(ctx, gerror ? gerror->message : "the application did not answer");
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const char* text = nullptr;
      g_variant_get(params, "(u&s)", &kind, &text);
      value = jsc_value_new_string(ctx, text);
    } else if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ut)"))) {
      guint64 size = 0;
      g_variant_get(params, "(ut)", &kind, &size);
      // A large JSON answer comes as its UTF-8 text in the same way as raw bytes, and
      // the page bridge decodes it (and puts back the fields of a packed one): the
      // engine's TextDecoder makes the string several times quicker than making it
      // here (jsc_value_new_string_from_bytes). The buffer is the engine's own (a
      // buffer over the mapping itself is refused in the web process), so the text is
      // copied once, into the document's kept text buffer (text_value).
      std::string error;
      value = kind == kReplyBytes ? bytes_value(ctx, reply, size, error)
                                  : text_value(WEBKIT_WEB_PAGE(source), ctx, reply, size, error);
      if (!value) {
        kind = kReplyError;
        value = error_string(ctx, error.c_str());
      }
    } else {
      value = error_string(ctx, "malformed answer from the application");
    }
    if (kind != kReplyJson && kind != kReplyBytes && kind != kReplySharedJson && kind != kReplyPackedJson)
      kind = kReplyError;
  }
  if (gerror) g_error_free(gerror);

  // (A number and a value of our own: neither can be collected meanwhile.)
  JSCValue* r = jsc_value_function_call(callback, G_TYPE_UINT, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(ctx);
  g_object_unref(value);
  if (reply) g_object_unref(reply);
  g_object_unref(callback);
}

// post(name, argsJson, callback(kind, value)): one command call of the page.
void native_post(const char* name, const char* args, JSCValue* callback, gpointer user_data) {
  auto* page = static_cast<WebKitWebPage*>(user_data);
  if (!jsc_value_is_function(callback)) return;
  WebKitUserMessage* msg = webkit_user_message_new("invoke", g_variant_new("(ss)", name ? name : "", args ? args : "{}"));
  webkit_web_page_send_message_to_view(page, msg, nullptr, on_reply, g_object_ref(callback));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data(G_OBJECT(page), kDispatchKey, nullptr);  // the previous document's bridge
  g_object_set_data(G_OBJECT(page), kTextBufferKey, nullptr);  // and its answer buffer
  if (!is_trusted(frame)) return;

  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* post = jsc_value_new_function(ctx, "post", G_CALLBACK(native_post), page, nullptr, G_TYPE_NONE, 3,
                                          G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* factory = jsc_context_evaluate_with_source_uri(ctx, g_bridge.data(), static_cast<gssize>(g_bridge.size()),
                                                           "tessaline-bridge.js", 1);
  JSCValue* dispatch = nullptr;
  if (factory && jsc_value_is_function(factory)) {
    JSCValue* args[] = {post, jsc_value_new_string(ctx, g_asset_base.c_str())};
    dispatch = jsc_value_function_callv(factory, 2, args);
    g_object_unref(args[1]);
  }
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_printerr("[shell] the page bridge failed to start: %s\n", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
  if (dispatch && jsc_value_is_function(dispatch))
    g_object_set_data_full(G_OBJECT(page), kDispatchKey, g_object_ref(dispatch), g_object_unref);
  if (dispatch) g_object_unref(dispatch);
  if (factory) g_object_unref(factory);
  g_object_unref(post);
  g_object_unref(ctx);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), "event") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  auto* dispatch = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kDispatchKey));
  if (!dispatch || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* name = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(&s&s)", &name, &payload);
  JSCContext* ctx = jsc_value_get_context(dispatch);
  call(dispatch, {jsc_value_new_string(ctx, name), jsc_value_new_string(ctx, payload)});
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  GVariant* v = const_cast<GVariant*>(data);
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("(sss)"))) return;
  const char* origin = nullptr;
  const char* bridge = nullptr;
  const char* asset_base = nullptr;
  g_variant_get(v, "(&s&s&s)", &origin, &bridge, &asset_base);
  g_origin = origin;
  g_bridge = bridge;
  g_asset_base = asset_base;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
