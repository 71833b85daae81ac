#pragma once
// Sample lists of chunks that have been read, kept for the next chunks. A
// stream's chunks are made on one thread and released on another; handing
// the lists back and forth here keeps the allocator from giving their memory
// back to the system and faulting fresh pages in for every chunk.

#include <vector>

namespace velmora::dozozuva {

// An empty list, with the room of a released one when there is one.
std::vector<float> take_chunk_buffer();

// Keeps `samples`' room for a later chunk (a bounded number of lists of
// chunk size; others are freed).
void release_chunk_buffer(std::vector<float>&& samples);

}  // namespace velmora::dozozuva
