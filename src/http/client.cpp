/*
 * Runs one HTTP exchange on a libcurl easy handle and works out how far it got. A caller parses
 * the address, creates a client, sets URL, headers and time-outs, then calls perform, during which
 * libcurl calls on_header and on_body on the same object. The header callback decides when a
 * response head is the final one, and its flag gates the body bytes and fills the outcome. Only
 * the default stall time-out and libcurl's one-time setup are shared between clients.
 */
#include "http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>

namespace tessaline::http {

namespace {

// libcurl's global setup must precede its other calls; call_once makes threads arriving together
// wait until the first one has finished it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

Result<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, 0);
  CurlString owned(raw);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  return std::string(raw ? raw : "");
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::atomic<long> stall_seconds{kStallTimeout.count()};

}  // namespace

// At least 1, because libcurl reads a low-speed time of 0 as switched off.
void set_stall_timeout(std::chrono::seconds timeout) { stall_seconds.store(std::max<long>(1, timeout.count())); }

Result<Address> parse_address(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return err("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  auto full = url_part(u.get(), CURLUPART_URL);
  if (!full) return std::move(full).take_error();
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::move(scheme).take_error();
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host) return std::move(host).take_error();
  std::string lower = *scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return Address{std::move(*full), std::move(lower), std::move(*host)};
}

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Result<Client> Client::create() {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return err("libcurl could not create a transfer handle");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Without this a proxy's "200" answer to CONNECT would reach on_header and pass for the final
  // head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Client c(curl);
  c.set_stall_timeout(std::chrono::seconds(stall_seconds.load()));
  return c;
}

void Client::set_stall_timeout(std::chrono::seconds timeout) {
  stall_seconds_ = std::max<long>(1, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, stall_seconds_);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, stall_seconds_);
}

Client::Client(CURL* curl) : curl_(curl) { bind(); }

// Nulling the source's pointers leaves its destructor nothing to free. The handle still points at
// the old object, so bind must run again before a transfer.
Client::Client(Client&& other) noexcept
    : curl_(std::exchange(other.curl_, nullptr)),
      headers_(std::exchange(other.headers_, nullptr)),
      stall_seconds_(other.stall_seconds_) {
  bind();
}

void Client::bind() {
  // The handle points at this object's error buffer and callbacks.
  if (!curl_) return;
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::on_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
}

Client::~Client() {
  // The handle goes first, since libcurl keeps a pointer to the header list, not a copy.
  if (curl_) curl_easy_cleanup(curl_);
  if (headers_) curl_slist_free_all(headers_);
}

void Client::set_url(const Address& address) { curl_easy_setopt(curl_, CURLOPT_URL, address.url.c_str()); }

void Client::add_header(const std::string& line) {
  headers_ = curl_slist_append(headers_, line.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
}

void Client::set_timeout(std::chrono::milliseconds timeout) {
  // libcurl reads 0 as "no time-out"; a zero time-out expires at once.
  long ms = static_cast<long>(std::clamp<std::int64_t>(timeout.count(), 1, LONG_MAX));
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, ms);
}

// libcurl passes one header line per call, without a terminating null; any other return value than
// the length aborts the transfer.
std::size_t Client::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Client*>(self_ptr);
  std::string_view line(data, size * count);
  if (starts_with_icase(line, "HTTP/")) {
    // A new response head (after 1xx answers and followed redirects, the next one).
    self->head_received_ = false;
    self->block_has_location_ = false;
    self->block_status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // At most three digits: in "HTTP/1.1 404 Not Found" the space is at 8 and indexes 9 to 11
      // give 404.
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      self->block_status_ = code;
    }
  } else if (starts_with_icase(line, "location:")) {
    self->block_has_location_ = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = self->block_status_;
    // A 302 with a Location is followed, so its head and body are passed over; a 302 without one,
    // or a 304, is final. A 100 fails the check below.
    bool followed = code >= 300 && code < 400 && code != 304 && self->block_has_location_;
    if (code >= 200 && !followed) self->head_received_ = true;
  }
  return size * count;
}

std::size_t Client::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Client*>(self_ptr);
  std::size_t n = size * count;
  if (!self->head_received_ || !self->sink_) return n;  // body of an interim answer
  if (!(*self->sink_)(std::string_view(data, n))) {
    // Returning the error makes curl_easy_perform fail with a write error; this flag lets the
    // caller tell that from a real failure.
    self->stopped_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// The sink is borrowed for this call only. Flags of an earlier transfer are cleared first, and the
// error text too, because libcurl may fail without writing one.
Outcome Client::perform(const BodySink& sink) {
  sink_ = &sink;
  head_received_ = false;
  stopped_ = false;
  block_status_ = 0;
  error_[0] = '\0';
  CURLcode rc = curl_easy_perform(curl_);
  sink_ = nullptr;

  Outcome out;
  out.ok = rc == CURLE_OK;
  out.head_received = head_received_;
  out.stopped = stopped_;
  if (head_received_) out.status = block_status_;
  if (!out.ok) out.error = error_[0] ? std::string(error_) : std::string(curl_easy_strerror(rc));
  // The connect and total time-outs share this code, so libcurl's message is what singles out the
  // low-speed abort.
  if (rc == CURLE_OPERATION_TIMEDOUT && starts_with_icase(out.error, "Operation too slow")) {
    out.stalled = true;
    out.error = "the transfer stalled: nothing arrived or left for " + std::to_string(stall_seconds_) + " s";
  }
  if (out.ok && !head_received_) {
    // A response without a head of its own (HTTP/0.9 is refused by libcurl; be safe).
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    out.status = code;
    out.head_received = true;
  }
  return out;
}

}  // namespace tessaline::http
