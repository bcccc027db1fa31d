// The speech-chunking command.
#include "lib/core.hpp"
#include "vad/chunker.hpp"

namespace tessaline::vad {

void register_commands(CommandRegistry& r) {
  r.add("vad_chunk_audio", [](CommandContext& ctx) {
    // The arguments are read here, before the blocking work starts.
    auto project_id = ctx.args().required<std::string>("projectId");
    auto media_id = ctx.args().required<std::string>("mediaId");
    auto audio_file_path = ctx.args().path("audioFilePath");
    std::string user = ctx.user_id();
    Host& host = ctx.host();
    // The work captures the locals by reference, so it has to be over before this handler returns;
    // its result is turned into JSON right after.
    auto result = ctx.blocking("VAD chunking", [&] {
      return unwrap(chunker::vad_chunk_audio_inner(host, user, project_id, media_id, audio_file_path));
    });
    return Reply::json(chunker::to_json(result));
  });
}

}  // namespace tessaline::vad
