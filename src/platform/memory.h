// The process's heap as the system sees it. May be called from any thread.
#pragma once

namespace platform {

// Gives the pages of memory that was allocated and freed again back to the system. Without it the
// allocator keeps the high-water mark of a burst of work (a sync run over a large tree) resident
// for as long as the process lives. Costs about one pass over the free memory; nothing is lost.
void release_free_memory();

}  // namespace platform
