// Counts the heap allocations of the process it is preloaded into
// (LD_PRELOAD), for the farm benchmark: every malloc, calloc, realloc and
// aligned allocation (operator new comes through malloc) adds one to a
// counter kept in the file named by VIGLA_ALLOC_COUNTER_FILE, which the
// benchmark reads while the agent runs. Without that variable the counter
// stays in memory and nothing is written.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<uint64_t> g_local{0};
std::atomic<std::atomic<uint64_t>*> g_counter{&g_local};

void Count() { g_counter.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed); }

// Runs when the library is loaded, before the program's own code.
__attribute__((constructor)) void MapCounter() {
  const char* path = std::getenv("VIGLA_ALLOC_COUNTER_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* shared = MAP_FAILED;
  if (::ftruncate(fd, sizeof(uint64_t)) == 0) {
    shared = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (shared == MAP_FAILED) return;
  auto* counter = static_cast<std::atomic<uint64_t>*>(shared);
  counter->store(g_local.load());
  g_counter.store(counter);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
