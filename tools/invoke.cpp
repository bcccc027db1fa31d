// tessaline-invoke: the command channel without a window, for development and tests.
//
//   tessaline-invoke                      session: one JSON call per stdin line,
//                                         {"cmd": NAME, "args": {...}}
//   tessaline-invoke NAME [JSON-ARGS]     one call
//
// Each call is answered by one line: {"ok": RESULT}, {"err": ERROR} or
// {"bytes": BASE64}; events emitted meanwhile are written as soon as they happen as
// {"event": NAME, "payload": PAYLOAD}. Calls run one after another in one process, so
// the signed-in user carries over. Data and cache directories are the application's.
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "lib/core.hpp"

namespace {

using tessaline::Json;
using tessaline::Reply;

std::mutex g_out_mutex;

void write_line(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class InvokeHost : public tessaline::DefaultHost {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    write_line("{\"event\":" + Json(std::string(event)).dump() + ",\"payload\":" + payload_json + "}");
  }
};

std::string render(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Json: return "{\"ok\":" + r.text + "}";
    case Reply::Kind::Bytes: return "{\"bytes\":\"" + base64(r.bytes) + "\"}";
    case Reply::Kind::Error: return "{\"err\":" + r.text + "}";
  }
  return "{}";
}

std::string call(tessaline::Core& core, std::string name, Json args) { return render(core.call(std::move(name), std::move(args))); }

}  // namespace

int main(int argc, char** argv) {
  InvokeHost host;
  tessaline::Core core(host);

  if (argc >= 2) {
    Json args = Json::object();
    if (argc >= 3) {
      try {
        args = Json::parse(argv[2]);
      } catch (const std::exception& e) {
        write_line("{\"err\":" + Json(std::string("invalid JSON arguments: ") + e.what()).dump() + "}");
        return 2;
      }
    }
    write_line(call(core, argv[1], std::move(args)));
    return 0;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json msg;
    try {
      msg = Json::parse(line);
    } catch (const std::exception& e) {
      write_line("{\"err\":" + Json(std::string("invalid input line: ") + e.what()).dump() + "}");
      continue;
    }
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      write_line("{\"err\":\"invalid input line: expected {\\\"cmd\\\": NAME, \\\"args\\\": {...}}\"}");
      continue;
    }
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    write_line(call(core, msg["cmd"].get<std::string>(), std::move(args)));
  }
  if (std::cin.bad()) return 1;
  return 0;
}
