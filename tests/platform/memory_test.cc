// Freed heap memory given back to the system.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace {

// VmRSS of this process, in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Small blocks, as the records of a large tree are: the allocator keeps their pages once they are
// freed, unless they are given back.
TEST(ReleaseFreeMemory, GivesBackThePagesOfFreedSmallBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back by design";
#endif
  constexpr std::size_t kBlocks = 1 << 20;  // 64 MiB in blocks of 64 bytes
  const long before = resident_kib();
  std::unique_ptr<char[]> last;  // above them, so that freeing them leaves nothing at the heap's end
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[64]);
      blocks.back()[0] = 1;
    }
    last.reset(new char[64]);
    ASSERT_GT(resident_kib() - before, 48 * 1024);
  }
  const long freed = resident_kib();
  platform::release_free_memory();
  EXPECT_LT(resident_kib(), freed - 32 * 1024);
}

}  // namespace
