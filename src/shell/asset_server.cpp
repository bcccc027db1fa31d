/*
 * Serves local files over HTTP on the loopback address from a thread that runs its own GLib main
 * loop. start() makes the token, launches the thread and waits for it to report, then sets the
 * base URL; stop() asks the loop to quit and joins the thread. On the server thread, handle()
 * checks host, token and scope in that order, opens the file and turns the Range header into a
 * span of offsets. append_next() then feeds the body, first from handle() and afterwards each time
 * libsoup has written a chunk, so a large file is not loaded whole.
 */
#include "shell/asset_server.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "shell/context.hpp"
#include "util/file_io.hpp"

namespace tessaline::shell {

namespace fs = std::filesystem;

namespace {

// Bounds one read and the buffer it fills: a 10 MiB file goes out as 4, 4 and 2 MiB when the reads
// come back full.
constexpr std::size_t kChunkBytes = 4 * 1024 * 1024;
constexpr std::size_t kTokenBytes = 16;  // 128 bits

// High nibble first: 0xa7 gives 'a' (167 >> 4 = 10), then '7' (167 & 15), so the 16 token bytes
// become 32 characters.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// One response body being streamed from an open file.
struct Stream {
  file_io::UniqueFd fd;
  // Offset of the first byte not yet read; append_next() only moves it forward, up to end.
  goffset next = 0;
  goffset end = 0;  // exclusive
};

// Adds at most one chunk. The call that finds next at end completes the body, so a file sent in
// three chunks takes a fourth call, and an empty file completes on the first.
void append_next(SoupServerMessage* msg, Stream* s) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (s->next >= s->end) {
    soup_message_body_complete(body);
    return;
  }
  std::size_t want = static_cast<std::size_t>(std::min<goffset>(kChunkBytes, s->end - s->next));
  auto* buf = static_cast<char*>(g_malloc(want));
  auto got = file_io::read_at(s->fd.get(), static_cast<std::uint64_t>(s->next), buf, want);
  const std::size_t have = got ? got.value() : 0;
  if (have == 0) {
    // The file shrank under us or cannot be read: end the body short; the client sees
    // a truncated reply.
    g_free(buf);
    s->next = s->end;
    soup_message_body_complete(body);
    return;
  }
  // A short read is fine: next moves by what was read and the following call asks for the rest.
  // The body takes over buf and releases it with g_free, which is why it comes from g_malloc.
  s->next += static_cast<goffset>(have);
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), have);
}

// The text is copied, so it need not outlive the call. Headers set earlier stay on the reply,
// except Content-Type, which becomes text/plain.
void refuse(SoupServerMessage* msg, guint status, const char* text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, std::strlen(text));
}

// Three outcomes: not present sends the whole file (200), present but not satisfiable gives 416,
// and otherwise start and end hold the bytes for a 206.
struct Range {
  bool present = false;
  bool satisfiable = true;
  goffset start = 0, end = 0;  // inclusive end
};

// A single "bytes=" range; anything else (several ranges, other units, garbage)
// is ignored and the whole file is sent.
Range parse_range(const char* header, goffset size) {
  Range r;
  if (!header) return r;
  std::string_view h(header);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (h.substr(0, 6) != "bytes=") return r;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return r;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return r;
  auto number = [](std::string_view s, goffset& out) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // At most 18 digits keeps v below 10^18, inside a signed 64-bit offset; a longer number makes
    // the whole range ignored.
    if (s.empty() || s.size() > 18) return false;
    goffset v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  goffset first = 0, last = 0;
  bool has_first = number(a, first);
  bool has_last = number(b, last);
  bool a_blank = a.find_first_not_of(' ') == std::string_view::npos;
  bool b_blank = b.find_first_not_of(' ') == std::string_view::npos;
  if (has_first && (has_last || b_blank)) {
    // "bytes=5-2" is malformed rather than out of reach, so it is ignored instead of answered with
    // 416.
    if (has_last && last < first) return r;
    r.present = true;
    if (first >= size) {
      r.satisfiable = false;
      return r;
    }
    r.start = first;
    // With size 1000, "bytes=900-" and "bytes=900-5000" both give 900 to 999.
    r.end = has_last ? std::min(last, size - 1) : size - 1;
    return r;
  }
  if (a_blank && has_last) {  // the last N bytes
    r.present = true;
    if (last == 0 || size == 0) {
      r.satisfiable = false;
      return r;
    }
    // "bytes=-200" of 1000 bytes gives 800 to 999; asking for more than the file holds gives all
    // of it.
    r.start = last >= size ? 0 : size - last;
    r.end = size - 1;
    return r;
  }
  return r;
}

}  // namespace

// Shared by the thread that calls start() and stop() and the server thread, which creates and
// releases the GLib objects. context and loop may be used only while thread is joinable.
struct AssetServer::State {
  const PathScope& scope;
  std::string origin;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::thread thread;

  State(const PathScope& s, std::string o) : scope(s), origin(std::move(o)) {}

  void handle(SoupServerMessage* msg, const char* path);
};

void AssetServer::State::handle(SoupServerMessage* msg, const char* raw_path) {
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* res = soup_server_message_get_response_headers(msg);
  const char* method = soup_server_message_get_method(msg);

  // Who may ask: the Host must be ours (no DNS rebinding), and so must the target's
  // host when the request names one (absolute form, "GET http://other/..."); the
  // token must match.
  const char* host_header = soup_message_headers_get_one(req, "Host");
  if (!host_header || host != host_header) return refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden");
  GUri* uri = soup_server_message_get_uri(msg);
  const char* target_host = uri ? g_uri_get_host(uri) : nullptr;
  if (!uri || !target_host || host != std::string(target_host) + ":" + std::to_string(g_uri_get_port(uri)))
    return refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden");
  // libsoup has decoded the path once already (and refused bad escapes and %00): it
  // is used as it is, since a second decoding would turn "%2541" into "A".
  std::string_view path(raw_path ? raw_path : "");
  // The length test comes first because it keeps the index reads and the comparison inside the
  // string: a 32-character token needs at least 34 characters, with the second slash at index 33.
  // sodium_memcmp takes the same time wherever the first difference lies.
  if (path.size() < token.size() + 2 || path[0] != '/' || path[token.size() + 1] != '/' ||
      sodium_memcmp(path.data() + 1, token.data(), token.size()) != 0)
    return refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden");

  const char* origin_header = soup_message_headers_get_one(req, "Origin");
  if (origin_header && origin == origin_header) {
    soup_message_headers_replace(res, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_replace(res, "Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    soup_message_headers_append(res, "Vary", "Origin");
  }
  // A preflight is answered before the file is looked up, so its 204 does not say that the file
  // exists.
  if (std::strcmp(method, "OPTIONS") == 0) {
    if (origin_header && origin == origin_header) {
      soup_message_headers_replace(res, "Access-Control-Allow-Methods", "GET, HEAD");
      soup_message_headers_replace(res, "Access-Control-Allow-Headers", "Range");
    }
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  bool head = std::strcmp(method, "HEAD") == 0;
  if (!head && std::strcmp(method, "GET") != 0) {
    soup_message_headers_replace(res, "Allow", "GET, HEAD, OPTIONS");
    return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method Not Allowed");
  }

  // The file: raw bytes of the decoded path, canonicalised, checked against the scope.
  std::string file_path(path.substr(token.size() + 1));
  // The slash after the token stays in file_path, which makes it absolute. The scope is asked
  // about the canonical form, and that same form is opened below.
  auto canonical = canonical_target(fs::path(file_path));
  if (!canonical || !scope.allows(*canonical)) return refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden");

  // Only regular files. The open does not wait (a FIFO or a device would hold this,
  // the server's only thread, until someone writes to it), and the type is checked
  // on the opened file before any byte is read.
  auto opened = file_io::open_regular(*canonical, file_io::Links::Refuse);
  if (!opened) return refuse(msg, SOUP_STATUS_NOT_FOUND, "Not Found");
  auto stream = std::make_unique<Stream>();
  // Taken from the opened file and fixed for this reply: bytes appended later are not sent.
  const goffset size = opened->status.st_size;
  stream->fd = std::move(opened->fd);

  soup_message_headers_replace(res, "Accept-Ranges", "bytes");
  soup_message_headers_replace(res, "Content-Type", std::string(mime_type_for(canonical->string())).c_str());
  soup_message_headers_replace(res, "Cache-Control", "no-store");
  Range range = parse_range(soup_message_headers_get_one(req, "Range"), size);
  if (range.present && !range.satisfiable) {
    std::string cr = "bytes */" + std::to_string(size);
    soup_message_headers_replace(res, "Content-Range", cr.c_str());
    return refuse(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, "Range Not Satisfiable");
  }
  if (range.present) {
    stream->next = range.start;
    // Inclusive to exclusive: "bytes=0-499" of 1000 gives next 0, end 500, a Content-Length of 500
    // and "bytes 0-499/1000".
    stream->end = range.end + 1;
    std::string cr = "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" + std::to_string(size);
    soup_message_headers_replace(res, "Content-Range", cr.c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    stream->next = 0;
    stream->end = size;
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_set_content_length(res, stream->end - stream->next);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  // Without this libsoup would keep the chunks already sent, and a long video would pile up in
  // memory.
  soup_message_body_set_accumulate(body, FALSE);
  // HEAD has the same status and headers as GET by now, the length included; the unique_ptr frees
  // the stream on return.
  if (head) {
    soup_message_body_complete(body);
    return;
  }
  // From here the message's signal handlers hold the stream, so it must outlive the last
  // "wrote-chunk".
  Stream* s = stream.release();
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, guint, gpointer data) {
                     append_next(m, static_cast<Stream*>(data));
                   }),
                   s);
  // The handler itself does nothing. It is connected for its destroy notification, which deletes
  // the stream when the message lets go of its handlers.
  g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer) {}), s,
      [](gpointer data, GClosure*) { delete static_cast<Stream*>(data); }, G_CONNECT_DEFAULT);
  append_next(msg, s);
}

AssetServer::AssetServer(const PathScope& scope, std::string origin)
    : state_(std::make_unique<State>(scope, std::move(origin))) {}

// The thread uses State, so it has to be joined before state_ goes; destroying a joinable
// std::thread would also end the process.
AssetServer::~AssetServer() { stop(); }

std::string AssetServer::start() {
  // A positive result means libsodium was already initialised, so only a negative one is a
  // failure.
  if (sodium_init() < 0) return "the random source is unavailable";
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  state_->token = hex(raw, sizeof raw);

  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  std::string error;
  guint port = 0;
  State* st = state_.get();
  st->thread = std::thread([&, st] {
    st->context = g_main_context_new();
    // Must come before the server is made and listens, so that its sources attach to this context.
    // It also makes this thread the context's owner, which stop() relies on.
    g_main_context_push_thread_default(st->context);
    st->loop = g_main_loop_new(st->context, FALSE);
    st->server = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(
        st->server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
          static_cast<State*>(data)->handle(msg, path);
        },
        st, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free port; it is read back from the server's URIs below.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    GError* e = nullptr;
    bool listening = soup_server_listen(st->server, address, static_cast<SoupServerListenOptions>(0), &e);
    g_object_unref(address);
    {
      std::lock_guard lock(mutex);
      if (!listening) {
        error = std::string("the asset server could not listen: ") + (e ? e->message : "unknown error");
        if (e) g_error_free(e);
      } else {
        GSList* uris = soup_server_get_uris(st->server);
        if (uris) port = static_cast<guint>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
      // Set on failure too, or start() would wait for ever.
      ready = true;
    }
    cv.notify_one();
    // Blocks until stop() quits the loop. When listening failed it is skipped, and the teardown
    // below runs at once.
    if (listening) g_main_loop_run(st->loop);
    soup_server_disconnect(st->server);
    g_object_unref(st->server);
    st->server = nullptr;
    g_main_loop_unref(st->loop);
    g_main_context_pop_thread_default(st->context);
    g_main_context_unref(st->context);
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return ready; });
  if (!error.empty() || port == 0) {
    lock.unlock();
    st->thread.join();
    return error.empty() ? "the asset server has no port" : error;
  }
  st->host = "127.0.0.1:" + std::to_string(port);
  base_url_ = "http://" + st->host + "/" + st->token + "/";
  return {};
}

void AssetServer::stop() {
  // Covers a server that never started, failed to listen or was already stopped; in the last two
  // cases context and loop have been released.
  if (!state_ || !state_->thread.joinable()) return;
  GMainLoop* loop = state_->loop;
  // The server thread owns the context, so the quit is queued and runs there, even if the loop has
  // not quite begun.
  g_main_context_invoke(state_->context, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  state_->thread.join();
  base_url_.clear();
}

}  // namespace tessaline::shell
