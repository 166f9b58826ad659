#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "json/Value.h"

namespace Json {
namespace {

// Sanitizer builds (g++ names them one way, clang another) take every block from the heap, so that a use
// after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define KYR_BLOCKS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KYR_BLOCKS_FROM_HEAP 1
#endif
#endif
#if defined(KYR_BLOCKS_FROM_HEAP)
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
// A thread keeps up to this many free blocks of one size, as a stack of addresses (taking and giving back
// touch no block, so a block that has left the cache costs nothing until its new owner writes it). A full
// stack hands a batch to the shared store, so a thread that only drops what others built does not hoard.
constexpr uint32_t kKeptPerThread = 2048;
constexpr uint32_t kBatch = 1024;
static_assert(kChunk / kGranule <= kBatch, "a carved chunk fits a stack of the first size");

struct Batch {
  Batch* next;
  uint32_t count;
  void* blocks[kBatch];
};

// Blocks linked through their first word, where no batch could be made (its own allocation failed, or the
// thread has ended).
struct Block {
  Block* next;
};

std::atomic<unsigned char*> regionBase{nullptr};
// The block class of each carved chunk; written under the store's lock before any block of the chunk exists.
unsigned char chunkClass[kChunks];

struct SharedStore {
  std::mutex lock;
  size_t carved = 0;
  Batch* batches[kClasses] = {};
  Block* loose[kClasses] = {};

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

struct Stack {
  void** blocks;
  uint32_t count;
  uint32_t capacity;
};

// Plain data, readable while the thread ends.
struct ThreadCache {
  Stack stacks[kClasses];
  bool ready;
  bool ended;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache cache;

void giveLoose(unsigned cls, void* block) {
  Block* b = static_cast<Block*>(block);
  SharedStore& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  b->next = s.loose[cls];
  s.loose[cls] = b;
}

// Hands the top `count` blocks of a stack to the shared store.
void handOn(unsigned cls, Stack& stack, uint32_t count) {
  while (count > 0) {
    const uint32_t n = count < kBatch ? count : kBatch;
    Batch* batch = static_cast<Batch*>(std::malloc(sizeof(Batch)));
    if (batch == nullptr) {
      giveLoose(cls, stack.blocks[--stack.count]);
      --count;
      continue;
    }
    stack.count -= n;
    count -= n;
    batch->count = n;
    std::memcpy(batch->blocks, stack.blocks + stack.count, n * sizeof(void*));
    SharedStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    batch->next = s.batches[cls];
    s.batches[cls] = batch;
  }
}

struct CacheOwner {
  CacheOwner() = default;
  ~CacheOwner() {
    cache.ended = true;
    for (unsigned cls = 0; cls < kClasses; ++cls) {
      Stack& stack = cache.stacks[cls];
      handOn(cls, stack, stack.count);
      std::free(stack.blocks);
      stack = Stack{};
    }
  }
};
thread_local CacheOwner cacheOwner;

// Gives the thread its stack of class `cls` (false when the thread has ended or there is no memory for it).
bool setUpStack(unsigned cls) {
  if (cache.ended) return false;
  if (!cache.ready) {
    (void)&cacheOwner;  // the thread's blocks go to the shared store when it ends
    cache.ready = true;
  }
  Stack& stack = cache.stacks[cls];
  if (stack.blocks == nullptr) {
    stack.blocks = static_cast<void**>(std::malloc(kBatch * sizeof(void*)));
    if (stack.blocks == nullptr) return false;
    stack.capacity = kBatch;
  }
  return true;
}

void* refill(unsigned cls) {
  unsigned char* base = regionBase.load(std::memory_order_acquire);
  if (base == nullptr && kPooled) {
    store();
    base = regionBase.load(std::memory_order_acquire);
  }
  if (base == nullptr || !setUpStack(cls)) return nullptr;
  Stack& stack = cache.stacks[cls];  // empty
  SharedStore& s = store();
  Batch* batch = nullptr;
  unsigned char* chunk = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if ((batch = s.batches[cls]) != nullptr) {
      s.batches[cls] = batch->next;
    } else if (Block* b = s.loose[cls]) {
      while (b && stack.count < stack.capacity) {
        stack.blocks[stack.count++] = b;
        b = b->next;
      }
      s.loose[cls] = b;
    } else if (s.carved < kChunks) {
      chunk = base + s.carved * kChunk;
      if (mprotect(chunk, kChunk, PROT_READ | PROT_WRITE) != 0) return nullptr;
      chunkClass[s.carved] = static_cast<unsigned char>(cls);
      ++s.carved;
    } else {
      return nullptr;
    }
  }
  if (batch) {
    std::memcpy(stack.blocks, batch->blocks, batch->count * sizeof(void*));
    stack.count = batch->count;
    std::free(batch);
  } else if (chunk) {
    // Highest address at the bottom: the chunk is handed out from its start.
    const size_t size = (cls + 1) * kGranule;
    for (size_t offset = (kChunk / size) * size; offset > 0;) {
      offset -= size;
      stack.blocks[stack.count++] = chunk + offset;
    }
  }
  return stack.blocks[--stack.count];
}

void giveSlowly(unsigned cls, void* block) {
  if (!setUpStack(cls)) return giveLoose(cls, block);
  Stack& stack = cache.stacks[cls];
  if (stack.count == stack.capacity) {
    if (stack.capacity < kKeptPerThread) {
      void* grown = std::realloc(stack.blocks, 2 * stack.capacity * sizeof(void*));
      if (grown) {
        stack.blocks = static_cast<void**>(grown);
        stack.capacity *= 2;
      }
    }
    if (stack.count == stack.capacity) handOn(cls, stack, kBatch);
  }
  stack.blocks[stack.count++] = block;
}

}  // namespace

void* SmallBlocks::take(size_t size) {
  if (kPooled && size - 1 < kLargest) {
    const unsigned cls = static_cast<unsigned>((size - 1) / kGranule);
    Stack& stack = cache.stacks[cls];
    if (stack.count) return stack.blocks[--stack.count];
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
  Stack& stack = cache.stacks[cls];
  if (stack.count < stack.capacity) {
    stack.blocks[stack.count++] = block;
    return;
  }
  giveSlowly(cls, block);
}

}  // namespace Json
