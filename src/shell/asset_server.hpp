// The asset server: local files for the page's media elements and fetches, served
// over HTTP on 127.0.0.1 (WebKitGTK's media elements cannot read a custom scheme).
//
// URL form: http://127.0.0.1:<port>/<token>/<percent-encoded absolute path>, where
// <token> is 128 random bits (hex) made at start. A request with another token, or
// a Host header or absolute-form target other than "127.0.0.1:<port>", is refused
// before any file is touched. The path is percent-decoded once to raw bytes,
// canonicalised and checked against the asset scope on every request; only regular
// files are served (anything else is refused without waiting on it). GET and HEAD;
// one byte range per request (206, or 416 when it lies past the end); files are
// streamed in chunks.
// Cross-origin reads are allowed for the application's own origin only.
//
// Runs on its own thread with its own main context; start() and stop() are called
// from one thread, base_url() from any.
#pragma once
#include <memory>
#include <string>

#include "shell/scope.hpp"

namespace tessaline::shell {

class AssetServer {
 public:
  // `scope` must outlive the server; `origin` is the one origin granted CORS.
  AssetServer(const PathScope& scope, std::string origin);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Listens on a free loopback port. Error text on failure.
  std::string start();
  void stop();
  // "http://127.0.0.1:<port>/<token>/"; empty before start().
  const std::string& base_url() const { return base_url_; }

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::string base_url_;
};

}  // namespace tessaline::shell
