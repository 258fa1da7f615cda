#include "bufferpool.h"

#include <QMutex>
#include <algorithm>
#include <new>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace quarlo {

#ifdef Q_OS_LINUX

namespace {

// Eight buffers per mapping. Not backed by huge pages, though one page fault for eight buffers
// instead of 512 saved a sixth of the processor time of 32 downloads: a huge page is resident as a
// whole once touched, so the free buffers beside a used one kept their memory, and a soak's
// resident memory rose 19 MiB over its level after the first round.
constexpr std::size_t slabSize = 2 * 1024 * 1024;
constexpr int perSlab = int(slabSize / BufferPool::bufferSize);

struct Pool {
    QMutex mutex;
    std::vector<char *> warm; // most recently given back last: its pages are the likeliest to be in use
    std::vector<char *> cold; // without memory of their own, or never touched
};

Pool &pool()
{
    static Pool *const instance = new Pool; // never freed: buffers may be given back at exit
    return *instance;
}

char *mapSlab()
{
    void *mapped = ::mmap(nullptr, slabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    // Where the system puts huge pages in every mapping (transparent_hugepage=always), not here.
    ::madvise(mapped, slabSize, MADV_NOHUGEPAGE);
    return static_cast<char *>(mapped);
}

} // namespace

char *BufferPool::take()
{
    Pool &instance = pool();
    {
        QMutexLocker lock(&instance.mutex);
        for (std::vector<char *> *list : {&instance.warm, &instance.cold}) {
            if (!list->empty()) {
                char *buffer = list->back();
                list->pop_back();
                return buffer;
            }
        }
    }
    // Mapped without the lock: others take and give meanwhile.
    char *slab = mapSlab();
    QMutexLocker lock(&instance.mutex);
    for (int i = 1; i < perSlab; ++i)
        instance.cold.push_back(slab + i * bufferSize);
    return slab;
}

void BufferPool::give(char *buffer)
{
    if (!buffer)
        return;
    Pool &instance = pool();
    char *released = nullptr;
    {
        QMutexLocker lock(&instance.mutex);
        instance.warm.push_back(buffer);
        if (int(instance.warm.size()) > keptWarm) {
            released = instance.warm.front();
            instance.warm.erase(instance.warm.begin());
        }
    }
    if (released) {
        ::madvise(released, std::size_t(bufferSize), MADV_DONTNEED);
        QMutexLocker lock(&instance.mutex);
        instance.cold.push_back(released);
    }
}

#else

// Elsewhere the engine reads bodies on the event loop, which allocates their buffers itself.
char *BufferPool::take()
{
    return new char[std::size_t(bufferSize)];
}

void BufferPool::give(char *buffer)
{
    delete[] buffer;
}

#endif

} // namespace quarlo
