/* A counting allocator for the forwarding benchmark, loaded into pxserver with LD_PRELOAD:
 * every malloc, calloc, realloc and aligned allocation of the process is counted (and the
 * bytes asked for), then passed on to the allocator the program runs on (the next one in
 * the lookup order: jemalloc where the program links it, else the C library's). C++'s
 * operator new and delete are counted here too, since jemalloc has its own that never call
 * malloc. The counters live in a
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

// C++'s operator new and delete by their symbols (x86-64: size_t is "m"), on the allocator's
// malloc and free as the C library's own do; a failed throwing new is left to the next
// operator new, which throws as it should.
static void* CountedNew(size_t size, size_t alignment) {
  if (!Ready()) return FromBootstrap(size);
  Count(size);
  if (alignment <= 16) return next_malloc(size);
  void* p = NULL;
  return next_posix_memalign(&p, alignment, size) == 0 ? p : NULL;
}

static void CountedDelete(void* p) {
  free(p);
}

#define THROWING_NEW(symbol)                                           \
  void* symbol(size_t size) {                                           \
    void* p = CountedNew(size, 0);                                      \
    if (p) return p;                                                    \
    static void* (*next)(size_t);                                       \
    if (!next) next = (void* (*)(size_t))dlsym(RTLD_NEXT, #symbol);     \
    return next(size);                                                  \
  }
#define THROWING_ALIGNED_NEW(symbol)                                            \
  void* symbol(size_t size, size_t alignment) {                                 \
    void* p = CountedNew(size, alignment);                                      \
    if (p) return p;                                                            \
    static void* (*next)(size_t, size_t);                                       \
    if (!next) next = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, #symbol);     \
    return next(size, alignment);                                               \
  }

THROWING_NEW(_Znwm)
THROWING_NEW(_Znam)
THROWING_ALIGNED_NEW(_ZnwmSt11align_val_t)
THROWING_ALIGNED_NEW(_ZnamSt11align_val_t)

void* _ZnwmRKSt9nothrow_t(size_t size, const void* tag) {
  (void)tag;
  return CountedNew(size, 0);
}
void* _ZnamRKSt9nothrow_t(size_t size, const void* tag) {
  (void)tag;
  return CountedNew(size, 0);
}
void* _ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, size_t alignment, const void* tag) {
  (void)tag;
  return CountedNew(size, alignment);
}
void* _ZnamSt11align_val_tRKSt9nothrow_t(size_t size, size_t alignment, const void* tag) {
  (void)tag;
  return CountedNew(size, alignment);
}

void _ZdlPv(void* p) { CountedDelete(p); }
void _ZdaPv(void* p) { CountedDelete(p); }
void _ZdlPvm(void* p, size_t size) { (void)size; CountedDelete(p); }
void _ZdaPvm(void* p, size_t size) { (void)size; CountedDelete(p); }
void _ZdlPvSt11align_val_t(void* p, size_t alignment) { (void)alignment; CountedDelete(p); }
void _ZdaPvSt11align_val_t(void* p, size_t alignment) { (void)alignment; CountedDelete(p); }
void _ZdlPvmSt11align_val_t(void* p, size_t size, size_t alignment) {
  (void)size;
  (void)alignment;
  CountedDelete(p);
}
void _ZdaPvmSt11align_val_t(void* p, size_t size, size_t alignment) {
  (void)size;
  (void)alignment;
  CountedDelete(p);
}
void _ZdlPvRKSt9nothrow_t(void* p, const void* tag) { (void)tag; CountedDelete(p); }
void _ZdaPvRKSt9nothrow_t(void* p, const void* tag) { (void)tag; CountedDelete(p); }
void _ZdlPvSt11align_val_tRKSt9nothrow_t(void* p, size_t alignment, const void* tag) {
  (void)alignment;
  (void)tag;
  CountedDelete(p);
}
void _ZdaPvSt11align_val_tRKSt9nothrow_t(void* p, size_t alignment, const void* tag) {
  (void)alignment;
  (void)tag;
  CountedDelete(p);
}
