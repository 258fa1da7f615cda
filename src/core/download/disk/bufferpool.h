#pragma once

#include "quarlo_core_export.h"

#include <QtGlobal>

namespace quarlo {

// The buffers that bodies pass through on their way to the disk, shared by every download of the
// process and kept for the next one. Made a few at a time in mappings of their own, never through
// the allocator, and not unmapped while the process runs: a change of the address space waits for
// the page faults of every other thread, and a buffer allocated as usual changed it with the
// allocator's lock held, a lock the event loop shares with the threads. At the start of 32
// downloads the loop waited 25-330 ms for it that way. Free buffers beyond a few MiB give their
// memory back to the system (they read as zeros when used again).
//
// take() and give() are used from any thread.
class QUARLO_CORE_EXPORT BufferPool
{
public:
    static constexpr qint64 bufferSize = 256 * 1024;

    // A buffer of bufferSize bytes, its content undefined. Throws std::bad_alloc.
    static char *take();
    // Gives back a buffer that take() gave.
    static void give(char *buffer);

    // Free buffers that keep their memory.
    static constexpr int keptWarm = 32;
};

} // namespace quarlo
