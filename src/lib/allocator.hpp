// Allocator settings for the whole process.
#pragma once

namespace tessaline {

// Keeps glibc's allocator from handing the memory of every sizeable job (the demuxer
// index of a long file, decoded frames, canvases) straight back to the kernel:
// otherwise each probe or frame maps fresh pages again and pays a page fault per
// 4 KiB on first touch (a one-hour MP4's probe: 45 ms instead of 14 ms). Blocks below
// 8 MiB come from the heap and stay for reuse; larger ones are mapped and returned
// at once, so peaks of big one-off buffers are not kept; the heap top is given back
// once 32 MiB lie free there. Idempotent; the core calls it when it is built.
void tune_allocator();

}  // namespace tessaline
