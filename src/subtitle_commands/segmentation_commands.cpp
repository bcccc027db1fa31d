// Command entry of the segmentation engine.
#include "lib/core.hpp"
#include "subtitle_commands/wire.hpp"
#include "subtitle_engine/segmentation.hpp"

namespace tessaline::subtitle_engine {

namespace segmentation {

// Checks the token limit, then segments on the blocking pool and waits.
std::string build_subtitle_blocks_from_timed_tokens_inner(CommandContext& ctx, std::vector<TimedTokenInput> tokens,
                                                          std::optional<SegmentationConfigInput> config) {
  if (tokens.size() > kMaxTimedTokens) throw CommandError(kTokenLimitError);
  return ctx.blocking("Subtitle segmentation", [tokens = std::move(tokens), config = std::move(config)] {
    return blocks_json_text(build_subtitle_blocks_internal(tokens, config));
  });
}

}  // namespace segmentation

void register_segmentation_commands(CommandRegistry& registry) {
  registry.add("build_subtitle_blocks_from_timed_tokens", [](CommandContext& ctx) {
    auto tokens = ctx.args().required_with<std::vector<TimedTokenInput>>("tokens", read_timed_tokens);
    auto config = ctx.args().optional_with<SegmentationConfigInput>("config", read_segmentation_config_input);
    return Reply::json_text(segmentation::build_subtitle_blocks_from_timed_tokens_inner(ctx, std::move(tokens),
                                                                                        std::move(config)));
  });
}

}  // namespace tessaline::subtitle_engine
