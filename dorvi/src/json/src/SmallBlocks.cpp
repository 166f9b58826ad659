#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "json/Value.h"

namespace Json {
namespace {

// Sanitizer builds take every block from the heap, so that a use after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kGranule = 16;
constexpr size_t kClasses = 8;  // blocks of 16, 32, ... 128 bytes
constexpr size_t kLargest = kGranule * kClasses;
// The reserved range is carved into chunks, each serving one block size; the size of a block is then known
// from its address alone, which is all a text's release has to go by.
constexpr size_t kChunk = 16 * 1024;
// Address space only: pages are made usable a chunk at a time as they are carved. It bounds what the blocks
// ever hold; blocks given back stay for reuse and are not returned to the system.
constexpr size_t kRegion = size_t{256} << 20;
constexpr size_t kChunks = kRegion / kChunk;
// A thread keeps this many free blocks of one size; one more hands a batch of half of them to the shared store,
// so a thread that only drops what others built does not hoard.
constexpr uint32_t kKeptPerThread = 4096;
constexpr uint32_t kBatch = kKeptPerThread / 2;

// A free block: the link of its list, and in the first block of a batch in the shared store the next batch.
struct Block {
  Block* next;
  Block* nextBatch;
};

struct FreeList {
  Block* head;
  uint32_t count;
};

std::atomic<unsigned char*> regionBase{nullptr};
// The block class of each carved chunk; written under the store's lock before any block of the chunk exists.
unsigned char chunkClass[kChunks];

struct SharedStore {
  std::mutex lock;
  size_t carved = 0;
  Block* batches[kClasses] = {};  // each exactly kBatch blocks
  Block* loose[kClasses] = {};    // left by ending threads
  uint32_t looseCount[kClasses] = {};

  SharedStore() {
    if (!kPooled) return;
    void* p = mmap(nullptr, kRegion + kChunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + kChunk - 1) & ~uintptr_t{kChunk - 1};
    regionBase.store(reinterpret_cast<unsigned char*>(aligned), std::memory_order_release);
  }
};

SharedStore& store() {
  static SharedStore* s = new SharedStore;  // never destroyed: values in static storage are dropped late
  return *s;
}

// Plain data, readable while the thread ends.
struct ThreadCache {
  FreeList lists[kClasses];
  bool ready;
  bool ended;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache cache;

void handOver(unsigned cls, Block* head, Block* tail, uint32_t count);

struct CacheOwner {
  CacheOwner() = default;
  ~CacheOwner() {
    cache.ended = true;
    for (unsigned cls = 0; cls < kClasses; ++cls) {
      FreeList& list = cache.lists[cls];
      if (list.head == nullptr) continue;
      Block* tail = list.head;
      while (tail->next) tail = tail->next;
      handOver(cls, list.head, tail, list.count);
      list.head = nullptr;
      list.count = 0;
    }
  }
};
thread_local CacheOwner cacheOwner;

// Blocks of a thread that has ended (or of a list it drops at its end) join the loose ones.
void handOver(unsigned cls, Block* head, Block* tail, uint32_t count) {
  SharedStore& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  tail->next = s.loose[cls];
  s.loose[cls] = head;
  s.looseCount[cls] += count;
}

bool setUpThread() {
  if (cache.ended) return false;
  if (!cache.ready) {
    (void)&cacheOwner;  // the thread's blocks go to the shared store when it ends
    cache.ready = true;
  }
  return true;
}

void* refill(unsigned cls) {
  if (!setUpThread()) return nullptr;
  SharedStore& s = store();
  unsigned char* base = regionBase.load(std::memory_order_acquire);
  if (base == nullptr) return nullptr;
  FreeList& list = cache.lists[cls];
  unsigned char* chunk = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (Block* batch = s.batches[cls]) {
      s.batches[cls] = batch->nextBatch;
      list.head = batch;
      list.count = kBatch;
    } else if (s.loose[cls]) {
      list.head = s.loose[cls];
      list.count = s.looseCount[cls];
      s.loose[cls] = nullptr;
      s.looseCount[cls] = 0;
    } else if (s.carved < kChunks) {
      chunk = base + s.carved * kChunk;
      if (mprotect(chunk, kChunk, PROT_READ | PROT_WRITE) != 0) return nullptr;
      chunkClass[s.carved] = static_cast<unsigned char>(cls);
      ++s.carved;
    } else {
      return nullptr;
    }
  }
  if (chunk) {
    const size_t size = (cls + 1) * kGranule;
    Block* head = nullptr;
    uint32_t count = 0;
    for (size_t offset = (kChunk / size - 1) * size;; offset -= size) {
      Block* b = reinterpret_cast<Block*>(chunk + offset);
      b->next = head;
      head = b;
      ++count;
      if (offset == 0) break;
    }
    list.head = head;
    list.count = count;
  }
  Block* b = list.head;
  list.head = b->next;
  --list.count;
  return b;
}

// Hands the first kBatch blocks of a thread's list to the shared store.
void spill(unsigned cls) {
  FreeList& list = cache.lists[cls];
  Block* head = list.head;
  Block* tail = head;
  for (uint32_t i = 1; i < kBatch; ++i) tail = tail->next;
  list.head = tail->next;
  list.count -= kBatch;
  tail->next = nullptr;
  SharedStore& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  head->nextBatch = s.batches[cls];
  s.batches[cls] = head;
}

}  // namespace

void* SmallBlocks::take(size_t size) {
  if (kPooled && size - 1 < kLargest) {
    const unsigned cls = static_cast<unsigned>((size - 1) / kGranule);
    FreeList& list = cache.lists[cls];
    if (Block* b = list.head) {
      list.head = b->next;
      --list.count;
      return b;
    }
    if (void* b = refill(cls)) return b;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void SmallBlocks::give(void* block) noexcept {
  if (block == nullptr) return;
  const uintptr_t base = reinterpret_cast<uintptr_t>(regionBase.load(std::memory_order_relaxed));
  const uintptr_t offset = reinterpret_cast<uintptr_t>(block) - base;
  if (base == 0 || offset >= kRegion) return std::free(block);
  const unsigned cls = chunkClass[offset / kChunk];
  Block* b = static_cast<Block*>(block);
  if ((!cache.ready || cache.ended) && !setUpThread()) {
    b->next = nullptr;
    return handOver(cls, b, b, 1);
  }
  FreeList& list = cache.lists[cls];
  b->next = list.head;
  list.head = b;
  if (++list.count > kKeptPerThread) spill(cls);
}

}  // namespace Json
