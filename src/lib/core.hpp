// Core: the native side behind the command channel. It owns the managed state, the
// async runtime and the command table, and is driven by a Host (the desktop shell,
// tessaline-invoke, the tests).
//
// invoke() is the dispatcher: it runs on the host's main thread, answers "ping",
// "get_platform", "set_current_user" and "clear_current_user" inline and starts one
// detached task per other call. Every call is answered exactly once.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/call_json.hpp"
#include "lib/host.hpp"
#include "lib/ipc.hpp"
#include "lib/runtime.hpp"
#include "lib/state.hpp"

namespace tessaline {

class Core;
namespace modules {
class ModuleSet;
}

// What a command body receives: its arguments, the host and the managed state.
class CommandContext {
 public:
  CommandContext(Core& core, Args args) : core_(core), args_(std::move(args)) {}

  const Args& args() const { return args_; }
  Core& core() { return core_; }
  Host& host();
  template <class T>
  T& state();

  // Runs heavy work on the blocking pool and waits for it (see Runtime::blocking).
  template <class F>
  auto blocking(std::string_view task_name, F&& job);

  // The signed-in user's id, or a CommandError with the channel's text.
  std::string user_id();

 private:
  Core& core_;
  Args args_;
};

// A command body: runs on an async worker and answers with a Reply. A CommandError
// becomes the error text; an ArgError the channel's rejection.
using CommandHandler = std::function<Reply(CommandContext&)>;

class CommandRegistry {
 public:
  // Registers one of the known command names; anything else is a programming error.
  void add(std::string_view name, CommandHandler handler);
  // Installs or replaces a handler for a known name (tests use this to inject bodies).
  void replace(std::string_view name, CommandHandler handler);
  const CommandHandler* find(std::string_view name) const;

  // A member of a command's arguments that the command reads straight from the call's
  // text (Args::take_prepared), when the text comes to the channel as text.
  void add_member_reader(std::string_view name, std::string key, MemberReader read);
  // The command's member reader as a choice of its argument object's member, prefixed
  // by `prefix` (the keys above the argument object); nullopt when it has none.
  std::optional<MemberChoice> member_choice(std::string_view name, std::vector<std::string> prefix = {}) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
  std::map<std::string, std::pair<std::string, MemberReader>, std::less<>> member_readers_;
};

// True for the command names the channel knows (the list in core.cpp).
bool is_known_command(std::string_view name);

// The operating system the application is built for, as get_platform answers it.
inline constexpr const char* kPlatform = "linux";

class Core {
 public:
  // Start-up steps that need no shell: the managed state and the command table. The
  // commands behind the heavy libraries come from modules (lib/module_loader.hpp):
  // linked in, their start-up (FFmpeg device registration, the renderer objects,
  // AppState, MpvState) runs here before UserState is managed; embedded, it runs when
  // the first call of one of their commands loads the module.
  explicit Core(Host& host);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The dispatcher. Call on the host's main thread; `respond` is called exactly once,
  // inline for the four inline commands, otherwise later from a worker thread.
  void invoke(std::string name, Payload payload, Responder respond);
  // The same for arguments read from a call's text (the members it named twice go
  // along to the records that refuse them).
  void invoke(std::string name, CallArguments args, Responder respond);
  // The same for a call's argument text as the page or a tool sends it: read with
  // parse_call_json; text it refuses rejects the call.
  void invoke_text(std::string name, std::string_view args_text, Responder respond);

  // Convenience for tools and tests: invoke and wait for the reply.
  Reply call(std::string name, Payload payload = Json::object());
  Reply call(std::string name, CallArguments args);
  Reply call_text(std::string name, std::string_view args_text);
  // Like call(), but an answer that is a list of bytes may come with its bytes and its
  // text not yet written (Reply::text_pending): for a host that writes the text itself
  // as it sends it (tessaline-invoke), instead of the whole text first.
  Reply call_leaving_byte_lists(std::string name, CallArguments args);

  Host& host() { return host_; }
  StateMap& states() { return states_; }
  Runtime& runtime() { return *runtime_; }
  CommandRegistry& registry() { return registry_; }

 private:
  // `write_text`: pending byte lists are written as text before the answer.
  void dispatch(std::string name, Payload payload, std::unique_ptr<DuplicateKeys> duplicates, Responder respond,
                bool write_text = true, std::optional<PreparedMember> prepared = std::nullopt);
  template <class Invoke>
  Reply wait_for(Invoke&& invoke);

  Host& host_;
  StateMap states_;
  CommandRegistry registry_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<modules::ModuleSet> modules_;
};

inline Host& CommandContext::host() { return core_.host(); }

template <class T>
T& CommandContext::state() {
  return core_.states().get<T>();
}

template <class F>
auto CommandContext::blocking(std::string_view task_name, F&& job) {
  return core_.runtime().blocking(task_name, std::forward<F>(job));
}

// Registers the commands of every part of the core that is not a module.
void install_command_modules(Core& core);

}  // namespace tessaline
