/*
 * Routes a named call to its answer: a few names are answered on the calling thread, the others by
 * a registered handler in a task on the runtime. Text calls are parsed in invoke_text, then join
 * the typed ones in dispatch, which checks the name, looks up the handler and turns exceptions
 * into error replies. The blocking call variants wrap the same path in wait_for. UserState must be
 * managed before the first call, which the constructor sees to.
 */
#include "lib/core.hpp"

#include <future>
#include <stdexcept>

#include "lib/allocator.hpp"
#include "lib/module_loader.hpp"
#include "lib/user_state.hpp"

namespace tessaline {

namespace {

// Every command name the channel knows; a call of any other name is "not found".
constexpr std::string_view kCommandNames[] = {
    // Application core and local storage
    "ping", "get_platform", "set_current_user", "clear_current_user", "ensure_filesystem_layout",
    "delete_project_artifacts", "resolve_source_media", "migrate_legacy_storage_to_user", "save_project_record",
    "load_project_record", "load_all_project_records", "list_project_record_ids", "delete_project_record", "clear_project_records",
    "save_media_metadata", "load_media_metadata", "load_all_media_metadata", "delete_media_metadata",
    "clear_media_metadata", "clear_all_media_metadata", "load_folders", "save_folders", "save_word_timing_artifact",
    "load_word_timing_artifact", "get_preference", "set_preference", "remove_preference", "backend_json_request",
    "post_backend_form_data", "write_temp_upload_file", "fetch_remote_file_bytes",
    // Subtitle engine
    "build_subtitle_blocks_from_timed_tokens", "get_subtitle_cue_capabilities", "split_subtitle_cue_at_caret",
    "merge_subtitle_cue_down", "move_partial_cue_to_neighbor", "add_subtitle_cue_below", "delete_subtitle_cue",
    "segment_translation_text", "align_text_to_count", "join_cue_texts",
    // Media files and audio analysis
    "get_canonical_audio_meta", "preprocess_subtitle_audio", "compute_media_fingerprint", "generate_waveform",
    "read_waveform_window", "delete_waveform", "vad_chunk_audio", "validate_relink_candidate", "get_local_file_info",
    "get_local_file_bytes",
    // Playback and frame rendering
    "mpv_init", "mpv_destroy", "mpv_load_file", "mpv_play", "mpv_pause", "mpv_seek", "mpv_set_volume",
    "mpv_get_time_pos", "mpv_stop", "mpv_render_frame", "get_video_info", "get_media_duration", "render_frame",
    "decode_video_frame", "clear_render_caches", "get_image_info", "generate_image_thumbnail", "open_external_url",
};

Reply not_found(const std::string& name) { return Reply::error("command " + name + " not found"); }

Reply status_reply(const Status& s) { return s ? Reply::null() : Reply::error(s.error()); }

}  // namespace

bool is_known_command(std::string_view name) {
  for (auto n : kCommandNames)
    if (n == name) return true;
  return false;
}

void CommandRegistry::add(std::string_view name, CommandHandler handler) {
  if (!is_known_command(name)) throw std::logic_error("unknown command registered: " + std::string(name));
  // emplace leaves an existing entry untouched and reports it, so a second registration of a name
  // throws and the first handler stays in place.
  auto [it, inserted] = handlers_.emplace(std::string(name), std::move(handler));
  if (!inserted) throw std::logic_error("command registered twice: " + std::string(name));
}

// Assigns into the same map node, so a pointer obtained from find() beforehand now leads to the
// new handler. Do not replace a handler while a task may be running it.
void CommandRegistry::replace(std::string_view name, CommandHandler handler) {
  if (!is_known_command(name)) throw std::logic_error("unknown command registered: " + std::string(name));
  handlers_[std::string(name)] = std::move(handler);
}

// The pointer stays valid as the table grows, because map nodes do not move and the registry
// erases none; dispatch relies on this when it hands the pointer to a task.
const CommandHandler* CommandRegistry::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

void CommandRegistry::add_member_reader(std::string_view name, std::string key, MemberReader read) {
  if (!is_known_command(name)) throw std::logic_error("unknown command registered: " + std::string(name));
  member_readers_[std::string(name)] = {std::move(key), read};
}

std::optional<MemberChoice> CommandRegistry::member_choice(std::string_view name, std::vector<std::string> prefix) const {
  auto it = member_readers_.find(name);
  if (it == member_readers_.end()) return std::nullopt;
  // With prefix {"args"} and key "data" the path becomes {"args", "data"}; with the default empty
  // prefix it is just {"data"}.
  prefix.push_back(it->second.first);
  return MemberChoice{std::move(prefix), it->second.second};
}

std::string CommandContext::user_id() { return unwrap(get_current_user_id(state<UserState>())); }

Core::Core(Host& host) : host_(host), runtime_(std::make_unique<Runtime>()) {
  tune_allocator();
  modules_ = std::make_unique<modules::ModuleSet>(*this);
  modules_->install();
  states_.manage(std::make_shared<UserState>());
  install_command_modules(*this);
}

Core::~Core() {
  // Let running tasks finish before the state they use goes away.
  runtime_.reset();
}

void Core::invoke(std::string name, Payload payload, Responder respond) {
  dispatch(std::move(name), std::move(payload), nullptr, std::move(respond));
}

void Core::invoke(std::string name, CallArguments args, Responder respond) {
  // The duplicate table knows objects by their address. Moving the value keeps those addresses,
  // while a copy would leave the table pointing at the wrong objects.
  dispatch(std::move(name), Payload(std::move(args.value)), std::move(args.duplicates), std::move(respond), true,
           std::move(args.prepared));
}

void Core::invoke_text(std::string name, std::string_view args_text, Responder respond) {
  // Checked before parsing, so an unknown name is reported as not found even when its argument
  // text is malformed.
  if (!is_known_command(name)) return respond(not_found(name));
  const auto choice = registry_.member_choice(name);
  auto args = choice ? parse_call_json(args_text, 0, [&](const auto&) { return choice; }) : parse_call_json(args_text);
  if (!args) return respond(Reply::error("invalid args for command `" + name + "`: " + args.error()));
  invoke(std::move(name), std::move(args).value(), std::move(respond));
}

void Core::dispatch(std::string name, Payload payload, std::unique_ptr<DuplicateKeys> duplicates,
                    Responder respond, bool write_text, std::optional<PreparedMember> prepared) {
  if (!is_known_command(name)) return respond(not_found(name));

  if (name == "ping") return respond(Reply::json(Json("pong")));
  if (name == "get_platform") return respond(Reply::json(Json(kPlatform)));
  if (name == "set_current_user" || name == "clear_current_user") {
    auto& users = states_.get<UserState>();
    if (name == "clear_current_user") return respond(status_reply(clear_current_user(users)));
    std::string id;
    try {
      id = Args(name, &payload, duplicates.get()).required<std::string>("userId");
    } catch (const ArgError& e) {
      return respond(Reply::error(e.what()));
    }
    return respond(status_reply(set_current_user(users, id)));
  }

  const CommandHandler* handler = registry_.find(name);
  // A name on the known list may still have no handler; it gets the same answer as an unknown one.
  if (!handler) return respond(not_found(name));

  // The task owns the name, payload and tables, since Args keeps plain pointers into the latter
  // two. Capturing this relies on the destructor ending the runtime before the other members go.
  runtime_->spawn([this, handler, name = std::move(name), payload = std::move(payload),
                   duplicates = std::shared_ptr<DuplicateKeys>(std::move(duplicates)),
                   prepared = std::move(prepared), respond = std::move(respond), write_text]() mutable {
    Reply reply;
    try {
      CommandContext ctx(*this, Args(name, &payload, duplicates.get(), prepared ? &*prepared : nullptr));
      reply = (*handler)(ctx);
      // Inside the try, so a failure while writing the text also becomes an error reply.
      if (write_text) reply.write_text();
    } catch (const ArgError& e) {
      reply = Reply::error(e.what());
    } catch (const CommandError& e) {
      reply = Reply::error(e.what());
    } catch (...) {
      reply = Reply::error("Command " + name + " failed unexpectedly: " + describe_exception(std::current_exception()));
    }
    // One respond after the try serves both outcomes, so the call is answered once whether the
    // handler returned or threw.
    respond(std::move(reply));
  });
}

template <class Invoke>
Reply Core::wait_for(Invoke&& invoke) {
  // Shared, because the waiting thread can return from get() while the worker is still inside
  // set_value; the responder's own reference keeps the promise alive until it is done.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  invoke([promise](Reply r) { promise->set_value(std::move(r)); });
  return future.get();
}

Reply Core::call(std::string name, Payload payload) {
  return wait_for([&](Responder r) { invoke(std::move(name), std::move(payload), std::move(r)); });
}

Reply Core::call(std::string name, CallArguments args) {
  return wait_for([&](Responder r) { invoke(std::move(name), std::move(args), std::move(r)); });
}

Reply Core::call_leaving_byte_lists(std::string name, CallArguments args) {
  return wait_for([&](Responder r) {
    // Passing false skips write_text in the task, so the caller has to check for pending bytes and
    // write them itself.
    dispatch(std::move(name), Payload(std::move(args.value)), std::move(args.duplicates), std::move(r), false,
             std::move(args.prepared));
  });
}

Reply Core::call_text(std::string name, std::string_view args_text) {
  return wait_for([&](Responder r) { invoke_text(std::move(name), args_text, std::move(r)); });
}

}  // namespace tessaline
