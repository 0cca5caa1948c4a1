/* A counting allocator for the forwarding benchmark, loaded into pxserver with LD_PRELOAD:
 * every malloc, calloc, realloc and aligned allocation of the process is counted (and the
 * bytes asked for), then passed on to the allocator the program runs on (the next one in
 * the lookup order: jemalloc where the program links it, else the C library's). The counters live in a
 * file of 32 bytes named by PX_ALLOC_COUNT_FILE, mapped shared, so the benchmark reads them
 * from outside while the server runs (bench/alloc_count.py): four little-endian 64-bit
 * numbers, allocations, bytes asked for, frees, reallocations. Without the variable nothing
 * is counted. Not for production: the counters are one cache line shared by every thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct Counters {
  uint64_t allocations;
  uint64_t bytes;
  uint64_t frees;
  uint64_t reallocations;
};

static struct Counters* counters;

__attribute__((constructor)) static void OpenCounters(void) {
  const char* path = getenv("PX_ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(struct Counters)) == 0) {
    void* p = mmap(NULL, sizeof(struct Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counters = (struct Counters*)p;
  }
  close(fd);
}

static void Count(size_t bytes) {
  if (!counters) return;
  __atomic_fetch_add(&counters->allocations, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&counters->bytes, bytes, __ATOMIC_RELAXED);
}

// The allocator's own functions, found on first use. Looking them up may allocate itself:
// that is served from a small block of our own, which is never freed.
static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static void* (*next_memalign)(size_t, size_t);
static int (*next_posix_memalign)(void**, size_t, size_t);
static void* (*next_aligned_alloc)(size_t, size_t);

static _Alignas(16) char bootstrap[16384];
static size_t bootstrap_used;
static int resolving;

static void* FromBootstrap(size_t size) {
  const size_t at = (bootstrap_used + 15) & ~(size_t)15;
  if (at + size > sizeof bootstrap) return NULL;
  bootstrap_used = at + size;
  return bootstrap + at;
}

static int InBootstrap(const void* p) {
  return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}

static void Resolve(void) {
  resolving = 1;
  next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  next_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  next_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  next_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
  next_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
  next_aligned_alloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
  resolving = 0;
}

// Whether the allocator is there to pass on to; false while it is being looked up.
static int Ready(void) {
  if (!next_free && !resolving) Resolve();
  return next_free != NULL && !resolving;
}

void* malloc(size_t size) {
  if (!Ready()) return FromBootstrap(size);
  Count(size);
  return next_malloc(size);
}

void* calloc(size_t n, size_t size) {
  if (!Ready()) return FromBootstrap(n * size);  // static memory starts zeroed
  Count(n * size);
  return next_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  if (InBootstrap(p)) {
    void* moved = malloc(size);
    const size_t left = (size_t)(bootstrap + sizeof bootstrap - (const char*)p);
    if (moved) memcpy(moved, p, size < left ? size : left);
    return moved;
  }
  if (!Ready()) return FromBootstrap(size);
  if (counters) {
    __atomic_fetch_add(&counters->reallocations, 1, __ATOMIC_RELAXED);
    if (!p) Count(size);
  }
  return next_realloc(p, size);
}

void free(void* p) {
  if (!p || InBootstrap(p)) return;
  if (counters) __atomic_fetch_add(&counters->frees, 1, __ATOMIC_RELAXED);
  if (Ready()) next_free(p);
}

void* memalign(size_t alignment, size_t size) {
  if (!Ready()) return NULL;
  Count(size);
  return next_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (!Ready()) return NULL;
  Count(size);
  return next_aligned_alloc(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!Ready()) return ENOMEM;
  Count(size);
  return next_posix_memalign(out, alignment, size);
}
