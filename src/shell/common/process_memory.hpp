#pragma once
// How the allocator of a shell process treats large buffers; set once at start, before any thread runs.

namespace marlix::shell {

// A listing answers megabytes of text, built in a buffer that doubles as it grows and then handed on. With the
// allocator's defaults each such buffer is a fresh mapping, faulted in page by page and unmapped after, and every
// unmapping in a process of many threads stops them all to flush their address caches: that cost ten times the
// work of the listing itself. Buffers of up to 32 MiB come from the heap instead, and freed memory is kept for the
// next answer up to 256 MiB.
void keep_large_buffers();

}  // namespace marlix::shell
