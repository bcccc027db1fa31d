// Allocator settings for the whole process.
#pragma once

namespace tessaline {

// Keeps glibc's allocator from handing every large block (demuxer indexes of long
// files, decoded frames, canvases) straight back to the kernel: without this each
// probe or frame maps fresh pages and pays a page fault per 4 KiB on first touch.
// Blocks below 32 MiB come from the heap and stay for reuse; the heap top is given
// back past 64 MiB free. Idempotent; the core calls it when it is built.
void tune_allocator();

}  // namespace tessaline
