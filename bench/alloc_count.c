/* A counting allocator for the forwarding benchmark, loaded into pxserver with LD_PRELOAD:
 * every malloc, calloc, realloc and aligned allocation of the process is counted (and the
 * bytes asked for), then passed on to the C library's own allocator. The counters live in a
 * file of 32 bytes named by PX_ALLOC_COUNT_FILE, mapped shared, so the benchmark reads them
 * from outside while the server runs (bench/alloc_count.py): four little-endian 64-bit
 * numbers, allocations, bytes asked for, frees, reallocations. Without the variable nothing
 * is counted. Not for production: the counters are one cache line shared by every thread. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);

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

void* malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  Count(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  if (counters) {
    __atomic_fetch_add(&counters->reallocations, 1, __ATOMIC_RELAXED);
    if (!p) Count(size);
  }
  return __libc_realloc(p, size);
}

void free(void* p) {
  if (p && counters) __atomic_fetch_add(&counters->frees, 1, __ATOMIC_RELAXED);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  Count(size);
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
