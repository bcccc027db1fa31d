/*
 * Serves four commands: a JSON request to a backend, a multipart form upload, the writing of a
 * temporary upload file, and a download into memory. Malformed arguments throw ArgError, while the
 * request and file code returns Result values that the handlers unwrap at the end. Both backend
 * requests create a client, set the parsed address, add the bearer token if there is one, collect
 * the reply with exchange and let json_answer turn it into a value or an error text. Temporary
 * files and the cleanup after an upload meet in the uploads directory, and cleanup unlinks a file
 * only when its resolved parent directory lies there.
 */
#include "backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "filesystem_layout.hpp"
#include "http/client.hpp"
#include "lib/call_json.hpp"
#include "lib/core.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tessaline::backend {

namespace {

using filesystem_layout::os_error;

// Compared after json_request has upper-cased the method, so "get" passes, while "PATCH" is
// refused before the URL is even parsed.
constexpr std::array<std::string_view, 4> kMethods = {"GET", "POST", "PUT", "DELETE"};

bool is_success(long status) { return status >= 200 && status <= 299; }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Takes the error number as an argument so that a caller can save errno before a call such as
// close overwrites it.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// ---- argument records ----------------------------------------------------------

std::optional<std::string> optional_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return json_read::string(v);
}

// The fields of a record given as an object (by key) or as an array (in order).
template <std::size_t N>
std::array<const Json*, N> record_fields(const Json& v, const std::array<const char*, N>& keys,
                                         const std::array<bool, N>& optional, std::string_view name) {
  // The result points into `v`, so `v` must outlive it. An absent optional field points to kNull,
  // which is static for that reason; on a normal return no entry is a null pointer, and callers
  // dereference without a test.
  std::array<const Json*, N> out{};
  static const Json kNull = nullptr;
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      // The duplicate test comes before the lookup, because find would quietly settle on one of
      // the values. Keys outside `keys` are never looked at, so unknown ones are ignored.
      if (json_read::given_twice(v, keys[i])) throw ArgError(std::string("duplicate field `") + keys[i] + "`");
      auto it = v.find(keys[i]);
      if (it != v.end()) {
        out[i] = &*it;
      } else if (optional[i]) {
        out[i] = &kNull;
      } else {
        throw ArgError(std::string("missing field `") + keys[i] + "`");
      }
    }
  } else if (v.is_array()) {
    // The array form has no optional places: a field left out must be written as null. Four
    // elements for the five-field file record give "invalid length 4, expected struct
    // BackendFormFilePayload with 5 elements".
    if (v.size() != N)
      throw ArgError("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                     " with " + std::to_string(N) + " elements");
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
  } else {
    throw ArgError("invalid type: " + Args::describe(v) + ", expected struct " + std::string(name));
  }
  return out;
}

// The bound 0xFF goes to the number reader because the cast alone would wrap: 256 would become 0.
std::vector<std::uint8_t> read_bytes(const Json& v) {
  if (!v.is_array()) throw ArgError("invalid type: " + Args::describe(v) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const Json& b : v) out.push_back(static_cast<std::uint8_t>(json_read::unsigned_integer(b, 0xFF, "u8")));
  return out;
}

// ---- requests ------------------------------------------------------------------

struct Response {
  long status = 0;
  std::string body;
};

// Runs the exchange and reads the whole body. `send_prefix` is the error text of a
// failure before the response head, `read_prefix` of one while reading the body.
Result<Response> exchange(http::Client& client, std::string_view send_prefix, std::string_view read_prefix) {
  Response r;
  // The sink writes into the local `r` by reference, so it may run only while perform does.
  // Returning true asks for the next chunk.
  http::BodySink sink = [&](std::string_view chunk) {
    r.body.append(chunk);
    return true;
  };
  http::Outcome out = client.perform(sink);
  // The head decides the wording: before it the request itself failed, after it only the body is
  // incomplete, and the partial body is dropped. The HTTP status is not judged here; json_answer
  // does that.
  if (!out.ok) {
    if (!out.head_received) return err(std::string(send_prefix) + out.error);
    return err(std::string(read_prefix) + out.error);
  }
  r.status = out.status;
  return r;
}

// "GET http://host:port/path", the request as an error names it: without the query,
// the fragment and any user information, which may carry secrets.
std::string describe_request(std::string_view method, std::string_view url) {
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  std::string out(method);
  out += ' ';
  const auto scheme_end = shown.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto authority = scheme_end + 3;
    const auto path = shown.find('/', authority);
    const auto at = shown.substr(0, path).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      out.append(shown.substr(0, authority));
      shown.remove_prefix(at + 1);
    }
  }
  out.append(shown);
  return out;
}

// A reply body as JSON, read as command arguments are: no nesting deeper than
// kMaxCallNesting (the answer is written out again recursively), text not UTF-8 refused.
Result<Json> parse_reply_json(std::string_view text) {
  auto parsed = parse_call_json(text);
  if (!parsed) return std::move(parsed).take_error();
  return std::move(parsed->value);
}

// The answer of a JSON-speaking endpoint: the parsed body of a success, else the
// service's error text. `request` names the request in the error of a reply nested too
// deeply.
Result<Json> json_answer(Response response, const std::string& request) {
  std::string text = std::move(response.body);
  // Broken UTF-8 is repaired before parsing, since the parser refuses it; otherwise one bad byte
  // in an error reply would hide the service's own message.
  if (!utf8::is_valid(text)) text = utf8::lossy(text);
  if (!is_success(response.status)) {
    return err(parse_error_response(text, static_cast<std::uint16_t>(response.status)));
  }
  auto value = parse_reply_json(text);
  if (value) return value;
  std::string e = "Failed to parse backend response JSON: " + value.error();
  // Recognises the nesting error by the start of its text, so a change to the parser's wording
  // must be made here too, or the request is no longer named.
  if (value.error().rfind("nesting deeper than", 0) == 0) e += " in the answer to " + request;
  return err(std::move(e));
}

// A header value libcurl would put on the wire verbatim: refuse control characters
// (a line break would end the header and start another).
bool valid_header_value(std::string_view v) {
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and count as
  // control characters where char is signed. UTF-8 text therefore passes, as does a tab.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The bearer token goes only where it cannot be read on the way: https, or plain http
// to this machine.
Status add_bearer_token(http::Client& client, const http::Address& address, const std::string& token) {
  if (address.scheme != "https" && !(address.scheme == "http" && http::is_loopback_host(address.host))) {
    return err("Refusing to send the access token to " + address.host +
               " over unencrypted http; use an https address");
  }
  if (!valid_header_value(token))
    return err("Backend request failed: the access token contains a control character");
  client.add_header("Authorization: Bearer " + token);
  return ok();
}

// Method, address and token are all checked before exchange, so a refused request sends nothing.
// The token check needs the parsed address, because scheme and host decide whether the token may
// go out.
Result<Json> json_request(const std::string& url, const std::string& method, const std::optional<Json>& body,
                          const std::optional<std::string>& token, std::uint64_t timeout_seconds) {
  auto made = http::Client::create();
  if (!made) return err("Failed to build HTTP client: " + made.error());
  http::Client& client = *made;
  // The largest number of seconds that still fits in 64 signed bits once multiplied by 1000, which
  // is 9223372036854775. A larger timeout is lowered to it instead of overflowing.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  client.set_timeout(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_seconds, kMaxSeconds)) *
                                               1000));

  // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
  // above 0x7F would be with a signed char.
  std::string upper = method;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::find(kMethods.begin(), kMethods.end(), upper) == kMethods.end())
    return err("Unsupported HTTP method: " + upper);

  auto address = http::parse_address(url);
  if (!address) return err("Backend request failed: " + address.error());
  client.set_url(*address);
  if (token) {
    if (auto s = add_bearer_token(client, *address, *token); !s) return std::move(s).take_error();
  }

  CURL* h = client.handle();
  // Declared outside the branch because CURLOPT_POSTFIELDS keeps only the pointer; the text must
  // stay alive and unchanged until exchange returns.
  std::string text;
  if (body) {
    text = body->dump();
    client.add_header("Content-Type: application/json");
    // The size is set explicitly so that libcurl does not measure the body with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    // POSTFIELDS turns the request into a POST; the custom name then replaces just the method
    // word. A GET or DELETE that has a body therefore still sends it.
    if (upper != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, upper.c_str());
  } else if (upper == "POST" || upper == "PUT") {
    // An empty request body ("Content-Length: 0") without a content type.
    client.add_header("Content-Type:");
    // The header name with nothing after its colon removes the form content type libcurl adds to a
    // POST by default. Size 0 with an empty string keeps libcurl from waiting for body data from
    // its read callback.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (upper == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (upper == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // Only a GET without a body gets here, since kMethods was checked above.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // Removes "Expect: 100-continue", with which libcurl may hold back a larger body while it waits
  // for the server's interim answer.
  client.add_header("Expect:");

  auto response = exchange(client, "Backend request failed: ", "Failed to read backend response: ");
  if (!response) return std::move(response).take_error();
  return json_answer(std::move(*response), describe_request(upper, url));
}

// ---- multipart upload ------------------------------------------------------------

// The upload file, streamed into the request body as libcurl asks for it.
struct UploadSource {
  int fd = -1;
  // Taken once, when the file is opened, and announced as the length of the part. Bytes appended
  // to the file later are not sent.
  curl_off_t size = 0;
  // The position of the next byte to send. read advances it and seek resets it, so it must move
  // together with the descriptor's own position.
  curl_off_t offset = 0;
  // This and `shrank` keep the reason for an aborted read, since the callback can only tell
  // libcurl to stop. form_upload asks failure() for it after the exchange.
  int read_errno = 0;
  bool shrank = false;

  ~UploadSource() {
    if (fd >= 0) ::close(fd);
  }

  // Only a regular file is sent: a FIFO or a terminal would block the call forever.
  Status open(const std::string& path) {
    auto f = file_io::open_regular(path);
    if (!f) return err(f.error());
    size = static_cast<curl_off_t>(f->size());
    fd = f->fd.release();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return ok();
  }

  std::optional<std::string> failure() const {
    if (read_errno) return errno_text(read_errno);
    if (shrank) return std::string("the file became shorter while it was being sent");
    return std::nullopt;
  }

  // The libcurl read callback: the count of bytes delivered, 0 at the end, or an abort code. The
  // request is cut to what remains of the announced size: with size 10 and offset 8 at most 2
  // bytes are read, and the call after that returns 0 without touching the file.
  static std::size_t read(char* buf, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<UploadSource*>(arg);
    std::size_t want = size * count;
    if (self->size >= 0) {
      auto left = static_cast<std::size_t>(self->size - self->offset);
      if (left == 0) return 0;
      want = std::min(want, left);
    }
    ssize_t n = file_io::retry_eintr([&] { return ::read(self->fd, buf, want); });
    if (n < 0) {
      self->read_errno = errno;
      return CURL_READFUNC_ABORT;
    }
    // The normal end returned earlier, so zero bytes here means the file ended before its
    // announced size. A file of 1000 bytes cut to 600 during the upload stops here after 600
    // instead of leaving the server waiting for the rest.
    if (n == 0 && self->size >= 0) {
      self->shrank = true;
      return CURL_READFUNC_ABORT;
    }
    self->offset += n;
    return static_cast<std::size_t>(n);
  }

  // Lets libcurl rewind when it has to send the body again, for example after a reused connection
  // turned out to be closed. Resetting only the descriptor would leave the old offset, and read
  // would report the end too early.
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<UploadSource*>(arg);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (::lseek(self->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    self->offset = offset;
    return CURL_SEEKFUNC_OK;
  }
};

// A name inside a quoted part header parameter, escaped as browsers and libcurl do.
std::string escape_part_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      case '\0': break;  // would end the header line libcurl copies
      default: out.push_back(c);
    }
  }
  return out;
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// The file is opened and its MIME type checked before a client exists, so a missing file or a bad
// type fails without any connection. An absent or empty type sends the part without a content
// type.
Result<Json> form_upload(const std::string& url, const BackendFormPayload& payload,
                         const std::optional<std::string>& token) {
  const BackendFormFilePayload& file = payload.file;
  UploadSource source;
  if (auto s = source.open(file.file_path); !s) return err("Failed to read upload file from disk: " + s.error());
  const bool typed = file.mime_type && !file.mime_type->empty();
  if (typed) {
    if (auto s = validate_mime_type(*file.mime_type); !s) return err("Invalid MIME type: " + s.error());
  }

  auto made = http::Client::create();
  if (!made) return err("Backend request failed: " + made.error());
  http::Client& client = *made;
  CURL* h = client.handle();
  auto address = http::parse_address(url);
  if (!address) return err("Backend request failed: " + address.error());
  client.set_url(*address);
  if (token) {
    if (auto s = add_bearer_token(client, *address, *token); !s) return std::move(s).take_error();
  }

  // Declared after `source` and the client, so it is destroyed before them; the form holds a
  // pointer to `source` for its callbacks.
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  if (!mime) return err("Backend request failed: out of memory");
  for (const auto& [name, value] : payload.fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, name.c_str());
    // libcurl copies the data, and the explicit size keeps zero bytes inside a value.
    curl_mime_data(part, value.data(), value.size());
  }
  curl_mimepart* part = curl_mime_addpart(mime.get());
  // Passing the known size lets the request carry a total length. The last argument is the address
  // of `source`, which must therefore not move or go out of scope before the transfer ends.
  curl_mime_data_cb(part, source.size, &UploadSource::read, &UploadSource::seek, nullptr, &source);
  // The disposition is ours: given a file name, libcurl would also guess a content
  // type from its extension, and an untyped part must carry none.
  std::string disposition = "Content-Disposition: form-data; name=\"" + escape_part_name(file.field_name) +
                            "\"; filename=\"" + escape_part_name(file.file_name) + "\"";
  // The final 1 hands the header list to the part, which frees it along with the form; freeing it
  // here as well would be a double free.
  curl_mime_headers(part, curl_slist_append(nullptr, disposition.c_str()), 1);
  if (typed) curl_mime_type(part, file.mime_type->c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  client.add_header("Expect:");

  auto response = exchange(client, "Backend request failed: ", "Failed to read backend response: ");
  // Checked before the response, because an aborted read also makes the exchange fail, and
  // libcurl's message would say only that a callback stopped it.
  if (auto f = source.failure()) return err("Failed to read upload file from disk: " + *f);
  if (!response) return std::move(response).take_error();
  return json_answer(std::move(*response), describe_request("POST", url));
}

// Removes an uploaded file that lies in the uploads directory; anything else is left
// alone. A failure is one line on standard error and changes nothing else.
void clean_up_upload_file(const Host& host, const std::string& file_path) {
  std::string reason;
  auto inside = lies_in_uploads_dir(host, file_path);
  if (!inside) {
    reason = inside.error();
  } else if (!*inside) {
    reason = "it is not in the " + std::string(kUploadsDirName) + " cache directory; left in place";
  } else {
    std::error_code ec;
    fs::path p(file_path);
    // Only the parent is resolved; the last component is appended as given. If it is a symbolic
    // link, unlink removes the link and not the file it points to.
    fs::path target = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec) / p.filename();
    if (ec) {
      reason = os_error(ec);
    } else if (::unlink(target.c_str()) == 0) {
      return;
    } else {
      reason = errno_text(errno);
    }
  }
  std::string line = "Failed to clean up temporary upload file " + file_path + ": " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- temporary upload files --------------------------------------------------------

Result<std::string> write_temp_upload_file(const Host& host, const std::string& file_name,
                                           const std::vector<std::uint8_t>& data) {
  auto made_dir = uploads_dir(host);
  if (!made_dir) return std::move(made_dir).take_error();
  const fs::path& dir = *made_dir;
  std::error_code ec;

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, hence the floor of 0. With a count of
  // 123, "my clip.wav" is stored as "123-my_clip.wav".
  auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  fs::path path = fs::absolute(dir, ec) / (std::to_string(ns) + "-" + sanitize_upload_file_name(file_name));
  if (ec) path = dir / path.filename();

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err("Failed to write temp upload file: " + errno_text(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err("Failed to write temp upload file: " + errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return err("Failed to write temp upload file: " + errno_text(errno));

  auto text = utf8::path_text(path);
  if (!text) {
    // Nobody could name this file to upload or remove it: do not leave it behind.
    ::unlink(path.c_str());
    return err("Invalid temp upload file path");
  }
  return *text;
}

// ---- downloads -----------------------------------------------------------------------

Result<std::vector<std::uint8_t>> fetch_remote_file(const std::string& url) {
  if (!starts_with(url, "https://") && !starts_with(url, "http://")) return err("Only http(s) URLs are supported");
  auto made = http::Client::create();
  if (!made) return err("Remote file request failed: " + made.error());
  http::Client& client = *made;
  auto address = http::parse_address(url);
  if (!address) return err("Remote file request failed: " + address.error());
  client.set_url(*address);
  CURL* h = client.handle();
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

  std::vector<std::uint8_t> bytes;
  bool first = true;
  std::optional<std::string> too_large;
  const std::string limit = file_io::describe_limit(kMaxRemoteFileBytes);
  // Records the reason and returns false, so the sink can return its result directly and stop the
  // transfer.
  auto refuse = [&](std::string why) {
    too_large = std::move(why);
    return false;
  };
  http::BodySink sink = [&](std::string_view chunk) {
    if (first) {
      first = false;
      if (!is_success(client.current_status())) return false;  // the body of a failure is not read
      // A body announced larger than the limit is not read at all.
      curl_off_t length = -1;
      // libcurl gives -1 when no length was announced, and then only the running check below
      // applies. The limit is tested before reserve, so an announced size cannot cause a larger
      // allocation than the limit.
      if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        if (static_cast<std::uint64_t>(length) > kMaxRemoteFileBytes)
          return refuse("the body is " + std::to_string(length) + " bytes, above the limit of " + limit);
        bytes.reserve(static_cast<std::size_t>(length));
      }
    }
    if (bytes.size() + chunk.size() > kMaxRemoteFileBytes) return refuse("the body is larger than the limit of " + limit);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return true;
  };
  http::Outcome out = client.perform(sink);
  // The order matters, because a sink that returns false makes perform fail as well. The status
  // comes first, so a 404 is reported as such and not as a broken transfer; the size limit comes
  // next. The test also covers a failure with an empty body, for which the sink never runs.
  if (out.head_received && !is_success(out.status))
    return err("Remote file request failed with status " + std::to_string(out.status));
  if (too_large) return err("Failed reading remote file bytes: " + *too_large);
  if (!out.ok) {
    if (!out.head_received) return err("Remote file request failed: " + out.error);
    return err("Failed reading remote file bytes: " + out.error);
  }
  return bytes;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------

BackendFormFilePayload read_form_file_payload(const Json& v) {
  // The order is also that of the array form, so moving a key changes which element it reads.
  static constexpr std::array<const char*, 5> kKeys = {"fieldName", "fileName", "mimeType", "filePath",
                                                       "deleteAfterUpload"};
  auto f = record_fields<5>(v, kKeys, {false, false, true, false, true}, "BackendFormFilePayload");
  BackendFormFilePayload out;
  out.field_name = json_read::string(*f[0]);
  out.file_name = json_read::string(*f[1]);
  out.mime_type = optional_string(*f[2]);
  out.file_path = json_read::path(*f[3]);
  // A missing or null flag means the file is kept; the null test must come first because the
  // boolean reader expects a real value.
  out.delete_after_upload = !f[4]->is_null() && json_read::boolean(*f[4]);
  return out;
}

BackendFormPayload read_form_payload(const Json& v) {
  static constexpr std::array<const char*, 2> kKeys = {"fields", "file"};
  auto f = record_fields<2>(v, kKeys, {false, false}, "BackendFormPayload");
  BackendFormPayload out;
  const Json& fields = *f[0];
  if (!fields.is_object()) throw ArgError("invalid type: " + Args::describe(fields) + ", expected a map");
  for (const auto& [key, value] : fields.items()) out.fields.emplace(key, json_read::string(value));
  out.file = read_form_file_payload(*f[1]);
  return out;
}

std::string sanitize_upload_file_name(std::string_view name) {
  // The last component that is neither empty nor "."; ".." (or none) names no file.
  std::string_view last;
  // "dir/my clip.wav/" splits into "dir", "my clip.wav" and an empty part; the last usable one is
  // kept and becomes "my_clip.wav". Setting `pos` past the end after the final part ends the loop.
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return std::string(kFallbackFileName);

  std::string out;
  out.reserve(last.size());
  for (unsigned char c : last) {
    // "é.png" starts with the bytes C3 A9: C3 becomes "_" and A9 is skipped, giving "_.png". A
    // name made only of continuation bytes ends up empty, which the last line replaces with the
    // fallback.
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character already has its "_"
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-' || c == '.';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? std::string(kFallbackFileName) : out;
}

// {"error":"no quota"} gives "no quota". A body that does not parse, is not an object, or whose
// "error" is not a string gives the text with the status number.
std::string parse_error_response(std::string_view body, std::uint16_t status) {
  auto parsed = parse_reply_json(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return "Backend request failed with status " + std::to_string(status);
}

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.append(path);
  return url;
}

// Walks type "/" subtype and then any number of ";name=value" parameters with one cursor, `i`,
// which the lambdas share. For "text/pl ain" the subtype ends after "pl", the space is skipped,
// and the "a" is refused at position 8, counted from 0.
Status validate_mime_type(std::string_view text) {
  auto is_token = [](unsigned char c) {
    // strchr also finds the terminating zero of its list, so a zero byte would count as a token
    // character; the loop in `token` tests for it first.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  };
  auto bad = [&](std::size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char shown[8];
    if (c > 0x20 && c < 0x7f) {
      std::snprintf(shown, sizeof shown, "'%c'", c);
    } else {
      std::snprintf(shown, sizeof shown, "0x%02X", c);
    }
    return err("invalid character " + std::string(shown) + " at position " + std::to_string(i));
  };
  std::size_t i = 0;
  auto token = [&](const char* what) -> Status {
    std::size_t start = i;
    while (i < text.size() && text[i] != '\0' && is_token(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) {
      if (i == text.size()) return err(std::string("the ") + what + " is missing");
      return bad(i);
    }
    return ok();
  };
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };

  if (auto s = token("type"); !s) return s;
  if (i == text.size() || text[i] != '/') {
    if (i == text.size()) return err("a slash (/) was missing between the type and subtype");
    return bad(i);
  }
  ++i;
  if (auto s = token("subtype"); !s) return s;
  // Leaves only by returning. A semicolon promises a parameter, so "text/plain;" fails because the
  // parameter name is missing.
  for (;;) {
    skip_space();
    if (i == text.size()) return ok();
    if (text[i] != ';') return bad(i);
    ++i;
    skip_space();
    if (auto s = token("parameter name"); !s) return s;
    if (i == text.size() || text[i] != '=') {
      if (i == text.size()) return err("a parameter has no value");
      return bad(i);
    }
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i == text.size()) return err("a quoted string was not terminated");
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') break;
        // A backslash makes the next character content, so an escaped quote does not end the
        // string. The escaped character still has to pass the control character test below.
        if (c == '\\') {
          if (++i == text.size()) return err("a quoted string was not terminated");
          c = static_cast<unsigned char>(text[i]);
        }
        if ((c < 0x20 && c != '\t') || c == 0x7f) return bad(i);
        ++i;
      }
      ++i;
    } else if (auto s = token("parameter value"); !s) {
      return s;
    }
  }
}

Result<fs::path> uploads_dir(const Host& host) {
  auto cache = host.app_cache_dir();
  if (!cache) return err("Failed to resolve app cache dir: " + cache.error());
  fs::path dir = *cache / kUploadsDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("Failed to create uploads dir: " + os_error(ec));
  return dir;
}

Result<bool> lies_in_uploads_dir(const Host& host, const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  // Resolving the parent removes symbolic links and ".." steps, so the answer depends on where the
  // file really lies. The file itself need not exist.
  fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) return err(os_error(ec));
  auto cache = host.app_cache_dir();
  if (!cache) return err("Failed to resolve app cache dir: " + cache.error());
  fs::path dir = fs::canonical(*cache / kUploadsDirName, ec);
  if (ec) return false;  // no uploads directory: nothing can lie in it
  // Compares whole path components, which a text prefix would not: for the directory "/c/up", a
  // parent "/c/up" gives ".", "/c/up/a" gives "a", and "/c/up2" gives "../up2" and so counts as
  // outside.
  fs::path rel = parent.lexically_relative(dir);
  if (rel.empty()) return false;
  return rel == "." || *rel.begin() != "..";
}

void register_commands(CommandRegistry& r) {
  r.add("backend_json_request", [](CommandContext& ctx) {
    const Args& a = ctx.args();
    auto base_url = a.required<std::string>("baseUrl");
    auto path = a.required<std::string>("path");
    auto method = a.required<std::string>("method");
    auto body = a.optional<Json>("body");
    auto token = a.optional<std::string>("authToken");
    auto timeout = a.optional<std::uint64_t>("timeoutSeconds").value_or(kDefaultTimeoutSeconds);
    return Reply::json(unwrap(json_request(join_url(base_url, path), method, body, token, timeout)));
  });

  r.add("post_backend_form_data", [](CommandContext& ctx) {
    const Args& a = ctx.args();
    auto base_url = a.required<std::string>("baseUrl");
    auto path = a.required<std::string>("path");
    auto payload = a.required_with<BackendFormPayload>("payload", read_form_payload);
    auto token = a.optional<std::string>("authToken");
    Result<Json> answer = form_upload(join_url(base_url, path), payload, token);
    // Runs whether or not the upload succeeded, and before unwrap, so that a failed answer does
    // not skip the removal of the file.
    if (payload.file.delete_after_upload) clean_up_upload_file(ctx.host(), payload.file.file_path);
    return Reply::json(unwrap(std::move(answer)));
  });

  r.add("write_temp_upload_file", [](CommandContext& ctx) {
    const Args& a = ctx.args();
    auto file_name = a.required<std::string>("fileName");
    auto data = a.required_with<std::vector<std::uint8_t>>("data", read_bytes);
    // The lambda borrows `file_name` and `data` from this frame, so its work must be finished
    // before the handler returns.
    auto path = ctx.blocking("Write temp upload file", [&] { return write_temp_upload_file(ctx.host(), file_name, data); });
    return Reply::json(Json(unwrap(std::move(path))));
  });

  r.add("fetch_remote_file_bytes", [](CommandContext& ctx) {
    auto url = ctx.args().required<std::string>("url");
    auto bytes = unwrap(fetch_remote_file(url));
    return Reply::byte_array(bytes);
  });
}

}  // namespace tessaline::backend
