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

// A mapping of this size, aligned to it, can be backed by one huge page where the system offers
// them: one page fault for eight buffers instead of 512.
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
    void *mapped = ::mmap(nullptr, 2 * slabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    char *start = static_cast<char *>(mapped);
    char *aligned = reinterpret_cast<char *>((reinterpret_cast<quintptr>(start) + slabSize - 1) &
                                             ~quintptr(slabSize - 1));
    if (aligned > start)
        ::munmap(start, std::size_t(aligned - start));
    if (char *end = start + 2 * slabSize; aligned + slabSize < end)
        ::munmap(aligned + slabSize, std::size_t(end - (aligned + slabSize)));
    ::madvise(aligned, slabSize, MADV_HUGEPAGE); // a hint: refused where there are none
    return aligned;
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
