// Command entry of the segmentation engine.
#include <simdjson.h>

#include "lib/core.hpp"
#include "subtitle_commands/wire.hpp"
#include "subtitle_engine/segmentation.hpp"

namespace tessaline::subtitle_engine {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A field of a token given as a JSON object: the value, absent (nullptr) or refused.
struct TokenFields {
  const element* token = nullptr;
  const element* type = nullptr;
  const element* start = nullptr;
  const element* end = nullptr;
  const element* speaker_id = nullptr;
  const element* confidence = nullptr;
  const element* raw_type = nullptr;
};

bool is_number(const element& e) {
  const auto t = e.type();
  return t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE;
}

// One token object as read_timed_token reads it, or false where that reader would
// refuse it or might answer otherwise (then the whole list goes the channel's way):
// a key given twice, a value of another type, a nested array or object anywhere.
bool read_token(const element& e, TimedTokenInput& out) {
  if (e.type() != element_type::OBJECT) return false;
  element slots[7];
  bool given[7] = {};
  static constexpr std::string_view kKeys[7] = {"token", "type", "start", "end", "speakerId", "confidence", "rawType"};
  const simdjson::dom::object members = e.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair member : members) {
    const auto t = member.value.type();
    if (t == element_type::ARRAY || t == element_type::OBJECT) return false;
    for (std::size_t k = 0; k < 7; ++k) {
      if (member.key != kKeys[k]) continue;
      if (given[k]) return false;
      given[k] = true;
      slots[k] = member.value;
      break;
    }
  }
  const auto text = [&](std::size_t k, std::string& to) {
    if (!given[k] || slots[k].type() != element_type::STRING) return false;
    to.assign(slots[k].get_string().value_unsafe());
    return true;
  };
  const auto number = [&](std::size_t k, double& to) {
    if (!given[k] || !is_number(slots[k])) return false;
    to = slots[k].get_double().value_unsafe();
    return true;
  };
  if (!text(0, out.token) || !text(1, out.type) || !number(2, out.start) || !number(3, out.end)) return false;
  const auto absent = [&](std::size_t k) { return !given[k] || slots[k].type() == element_type::NULL_VALUE; };
  if (!absent(4)) {
    if (!text(4, out.speaker_id.emplace())) return false;
  }
  if (!absent(5)) {
    if (!number(5, out.confidence.emplace())) return false;
  }
  if (!absent(6)) {
    if (!text(6, out.raw_type.emplace())) return false;
  }
  return true;
}

// The "tokens" argument straight from the parsed text: the list that read_timed_tokens
// would give, or null for anything it might answer otherwise.
std::shared_ptr<void> read_tokens_member(const element& member) {
  if (member.type() != element_type::ARRAY) return nullptr;
  auto items = member.get_array().value_unsafe();
  auto tokens = std::make_shared<std::vector<TimedTokenInput>>();
  tokens->reserve(items.size());
  for (element item : items) {
    if (!read_token(item, tokens->emplace_back())) return nullptr;
  }
  return tokens;
}

}  // namespace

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
    auto prepared = ctx.args().take_prepared<std::vector<TimedTokenInput>>("tokens");
    auto tokens = prepared ? std::move(*prepared)
                           : ctx.args().required_with<std::vector<TimedTokenInput>>("tokens", read_timed_tokens);
    auto config = ctx.args().optional_with<SegmentationConfigInput>("config", read_segmentation_config_input);
    return Reply::json_text(segmentation::build_subtitle_blocks_from_timed_tokens_inner(ctx, std::move(tokens),
                                                                                        std::move(config)));
  });
  // A transcript's tokens are most of the call's text: they are read into records
  // directly, without a JSON value of their own in between.
  registry.add_member_reader("build_subtitle_blocks_from_timed_tokens", "tokens", read_tokens_member);
}

}  // namespace tessaline::subtitle_engine
