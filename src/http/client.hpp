// A thin layer over one libcurl easy handle: the settings every request of ours
// shares, the parsed request address, and a transfer that tells a failure before the
// response head (connecting, TLS, sending, the time-out while waiting) from one while
// the body is read. One Client per request; nothing is shared between requests.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "lib/result.hpp"

namespace tessaline::http {

// The parts of an absolute http(s) address we decide on before sending.
struct Address {
  std::string url;     // as libcurl will request it
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals in brackets, as in the URL
};

// Parses an absolute URL (no scheme guessing). The error is libcurl's text.
Result<Address> parse_address(const std::string& url);

// True for "localhost", 127.0.0.0/8 and ::1 (also as an IPv4-mapped address).
bool is_loopback_host(std::string_view host);

// How a transfer ended.
struct Outcome {
  bool ok = false;            // the whole response was received
  bool head_received = false; // the final response head had arrived (failures after it are body failures)
  bool stopped = false;       // the body sink asked to stop
  bool stalled = false;       // given up by the stall time-out
  long status = 0;            // status code of the final response head (0 without one)
  std::string error;          // libcurl's text when !ok
};

// Receives the final response's body bytes; answer false to stop the transfer.
using BodySink = std::function<bool(std::string_view)>;

// A transfer in which less than one byte per second has moved, either way, over this
// long is given up (a server that accepts and then sends or reads nothing), and so is
// a connection not made within it.
inline constexpr std::chrono::seconds kStallTimeout{30};

// Replaces kStallTimeout for the clients created afterwards (for tests; not for use
// while requests are being made).
void set_stall_timeout(std::chrono::seconds timeout);

class Client {
 public:
  // A new handle with our common settings: http and https only (redirects included,
  // up to 10 followed), no signals, TLS peers verified against the system's roots, and
  // the stall time-out above.
  // Fails with libcurl's text when no handle can be made.
  static Result<Client> create();

  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  Client(const Client&) = delete;
  ~Client();

  CURL* handle() { return curl_; }

  void set_url(const Address& address);
  // Adds a request header line ("Name: value"; "Name:" removes one libcurl would add).
  void add_header(const std::string& line);
  // Total time-out from the start of connecting to the end of the body.
  void set_timeout(std::chrono::milliseconds timeout);
  // This handle's stall time-out, in place of the one it was created with.
  void set_stall_timeout(std::chrono::seconds timeout);

  // Status of the response head being received (for a body sink deciding to stop).
  long current_status() const { return block_status_; }

  // Runs the exchange; body bytes of the final response go to `sink`.
  Outcome perform(const BodySink& sink);

 private:
  explicit Client(CURL* curl);
  void bind();
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  long stall_seconds_ = kStallTimeout.count();
  char error_[CURL_ERROR_SIZE] = {};

  // Per-transfer bookkeeping of the header callback.
  const BodySink* sink_ = nullptr;
  long block_status_ = 0;
  bool block_has_location_ = false;
  bool head_received_ = false;
  bool stopped_ = false;
};

}  // namespace tessaline::http
