/*
 * Defines the waveform registration function, which adds no commands.
 */
#include "lib/core.hpp"

namespace tessaline::waveform {

void register_commands(CommandRegistry&) {}

}  // namespace tessaline::waveform
