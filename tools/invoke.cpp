// tessaline-invoke: the command channel without a window, for development and tests.
//
//   tessaline-invoke                      session: one JSON call per stdin line,
//                                         {"cmd": NAME, "args": {...}}
//   tessaline-invoke NAME [JSON-ARGS]     one call
//
// Each call is answered by exactly one line: {"ok": RESULT}, {"err": ERROR} or
// {"bytes": BASE64}; events emitted meanwhile are written as soon as they happen as
// {"event": NAME, "payload": PAYLOAD}, one line each. Calls run one after another in one process, so
// the signed-in user carries over. Data and cache directories are the application's.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "lib/byte_array_text.hpp"
#include "lib/core.hpp"
#include "util/file_io.hpp"

namespace {

using tessaline::CallArguments;
using tessaline::Json;
using tessaline::Reply;

// Standard input is read in blocks of this size.
constexpr std::size_t kReadBlock = 1 << 16;

std::mutex g_out_mutex;

// Raw answers are encoded this many input bytes at a time (a multiple of 3, so the
// pieces join into one base64 text; the encoder counts in int).
constexpr std::size_t kBase64Block = std::size_t(3) << 22;

// Position of the first line break in `text`, or npos. Two memchr scans (the break
// before the first line feed, if any, is a carriage return): a 27 MB answer is
// searched in a few milliseconds, not character by character.
std::size_t find_line_break(std::string_view text) {
  const void* lf = std::memchr(text.data(), '\n', text.size());
  const std::size_t before_lf = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
  if (const void* cr = std::memchr(text.data(), '\r', before_lf))
    return static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
  return lf ? before_lf : std::string_view::npos;
}

// Writes `text` with every line break replaced by a space: in JSON text they can only
// be white space between tokens (a stored document written pretty-printed by another
// program), and every output line must be one answer.
void write_one_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t brk = find_line_break(text);
    std::fwrite(text.data(), 1, std::min(brk, text.size()), stdout);
    if (brk == std::string_view::npos) break;
    std::fputc(' ', stdout);
    text.remove_prefix(brk + 1);
  }
}

// Writes one output line from its pieces (no joined copy of a large answer).
void write_line(std::initializer_list<std::string_view> parts) {
  std::lock_guard<std::mutex> l(g_out_mutex);
  for (std::string_view p : parts) write_one_line(p);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// {"bytes": BASE64} for a raw answer, encoded and written a block at a time.
void write_bytes_line(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> l(g_out_mutex);
  std::fputs("{\"bytes\":\"", stdout);
  std::string out(4 * (kBase64Block / 3) + 1, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += kBase64Block) {
    const std::size_t n = std::min(kBase64Block, bytes.size() - at);
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data() + at, static_cast<int>(n));
    std::fwrite(out.data(), 1, static_cast<std::size_t>(written), stdout);
  }
  std::fputs("\"}\n", stdout);
  std::fflush(stdout);
}

// {"ok": [numbers]} for an answer that is a list of bytes, its text written and sent a
// piece at a time: the reader takes one piece while the next is written, and the whole
// text (27 MB for a 1080p frame) never sits in memory. The numbers hold no line break.
void write_byte_list_line(std::span<const std::uint8_t> bytes) {
  std::lock_guard<std::mutex> l(g_out_mutex);
  std::fputs("{\"ok\":", stdout);
  tessaline::byte_array_text::write(bytes, [](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
  });
  std::fputs("}\n", stdout);
  std::fflush(stdout);
}

void write_error_line(const std::string& message) {
  write_line({"{\"err\":", tessaline::dump_lossy(Json(message)), "}"});
}

class InvokeHost : public tessaline::DefaultHost {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    write_line({"{\"event\":", tessaline::dump_lossy(Json(std::string(event))), ",\"payload\":", payload_json, "}"});
  }
};

void write_reply(const Reply& r) {
  if (r.text_pending()) return write_byte_list_line(r.pending_bytes.bytes);
  switch (r.kind) {
    case Reply::Kind::Json: return write_line({"{\"ok\":", r.text, "}"});
    case Reply::Kind::Bytes: return write_bytes_line(r.bytes);
    case Reply::Kind::Error: return write_line({"{\"err\":", r.text, "}"});
  }
}

// One session line: {"cmd": NAME, "args": {...}}.
void serve_line(tessaline::Core& core, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // A command that reads a member of its arguments itself gets it straight from the
  // line's parse.
  auto parsed = tessaline::parse_call_json(line, 1, [&](const simdjson::dom::element& root) {
    auto cmd = tessaline::string_member(root, "cmd");
    return cmd ? core.registry().member_choice(*cmd, {"args"}) : std::nullopt;
  });
  if (!parsed) return write_error_line("invalid input line: " + parsed.error());
  CallArguments& msg = parsed.value();
  auto cmd = msg.value.is_object() ? msg.value.find("cmd") : msg.value.end();
  if (!msg.value.is_object() || cmd == msg.value.end() || !cmd->is_string())
    return write_error_line("invalid input line: expected {\"cmd\": NAME, \"args\": {...}}");
  std::string name = cmd->get<std::string>();
  auto args = msg.take_member("args");
  if (!args) args = CallArguments{Json::object(), nullptr};
  write_reply(core.call_leaving_byte_lists(std::move(name), std::move(*args)));
}

}  // namespace

int main(int argc, char** argv) {
  // A pipe takes 64 KiB at a time: a 27 MB answer (a 1080p frame as numbers) would go
  // through in some 400 turns of writer and reader. 1 MiB (the system's default limit)
  // makes that a few dozen. A failure leaves the pipe as it was.
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode)) (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  InvokeHost host;
  tessaline::Core core(host);

  if (argc >= 2) {
    CallArguments args{Json::object(), nullptr};
    if (argc >= 3) {
      auto parsed = tessaline::parse_call_json(argv[2]);
      if (!parsed) {
        write_error_line("invalid JSON arguments: " + parsed.error());
        return 2;
      }
      args = std::move(parsed).value();
    }
    write_reply(core.call_leaving_byte_lists(argv[1], std::move(args)));
    return 0;
  }

  // Lines are served as they arrive: a block may end inside a line, which then waits
  // for the rest; every complete line is answered before more input is read.
  std::string buffer;
  std::size_t begin = 0;    // start of the line being gathered
  std::size_t scanned = 0;  // bytes already searched for its end
  for (;;) {
    if (begin > 0 && begin * 2 >= buffer.size()) {
      buffer.erase(0, begin);
      scanned -= begin;
      begin = 0;
    }
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + kReadBlock);
    char* const block = buffer.data() + old_size;
    ssize_t n = tessaline::file_io::retry_eintr([&] { return ::read(STDIN_FILENO, block, kReadBlock); });
    if (n <= 0) {
      buffer.resize(old_size);
      if (begin < buffer.size()) serve_line(core, std::string_view(buffer).substr(begin));
      return n < 0 ? 1 : 0;
    }
    buffer.resize(old_size + static_cast<std::size_t>(n));
    while (const void* nl = std::memchr(buffer.data() + scanned, '\n', buffer.size() - scanned)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
      serve_line(core, std::string_view(buffer).substr(begin, end - begin));
      begin = scanned = end + 1;
    }
    scanned = buffer.size();
  }
}
