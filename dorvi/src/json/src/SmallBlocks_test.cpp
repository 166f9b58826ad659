#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/Reader.h"
#include "json/Value.h"
#include "json/Writer.h"

namespace {

using Json::SmallBlocks;
using Json::Value;

TEST(SmallBlocksTest, BlocksOfEverySizeHoldTheirBytes) {
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{72}, size_t{128},
                      size_t{129}, size_t{4096}}) {
    for (int i = 0; i < 3; ++i) {
      auto* block = static_cast<unsigned char*>(SmallBlocks::take(size));
      ASSERT_NE(nullptr, block);
      std::memset(block, static_cast<int>(size & 0xFF), size);
      blocks.emplace_back(block, size);
    }
  }
  for (const auto& [block, size] : blocks) {
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned char>(size & 0xFF), block[i]) << size;
  }
  for (const auto& entry : blocks) SmallBlocks::give(entry.first);
  // Blocks of the heap and null are accepted too: a text allocator may mix them.
  SmallBlocks::give(std::malloc(24));
  SmallBlocks::give(nullptr);
}

std::string sampleDocument(int n) {
  std::string text = "{\"n\":" + std::to_string(n) + ",\"items\":[";
  for (int i = 0; i < 200; ++i) {
    if (i) text += ',';
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\",\"tags\":[\"a\",\"b\"]}";
  }
  return text + "]}";
}

// Documents built on some threads are dropped on others, while threads begin and end: every block given
// back on a thread that did not take it, lists handed on when they grow and when their thread ends. What is
// read later on still holds what it was given (ThreadSanitizer checks the hand-overs).
TEST(SmallBlocksTest, ValuesCrossThreadsAndOutliveTheirMakers) {
  constexpr int kRounds = 4;
  constexpr int kDocuments = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Value> made(kDocuments);
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
      makers.emplace_back([&made, t] {
        for (int d = t; d < kDocuments; d += 4) {
          Json::Reader reader;
          ASSERT_TRUE(reader.parse(sampleDocument(d), made[static_cast<size_t>(d)]));
        }
      });
    }
    for (std::thread& m : makers) m.join();
    std::vector<std::thread> droppers;
    for (int t = 0; t < 2; ++t) {
      droppers.emplace_back([&made, t] {
        for (int d = t; d < kDocuments; d += 2) {
          Value& v = made[static_cast<size_t>(d)];
          EXPECT_EQ(d, v.get("n").asInt());
          EXPECT_EQ("item 199", v.get("items").get(199).get("name").asString());
          Value().swap(v);
        }
      });
    }
    // Meanwhile this thread keeps taking what the ended makers handed on.
    Json::Reader reader;
    Value mine;
    ASSERT_TRUE(reader.parse(sampleDocument(round), mine));
    for (std::thread& d : droppers) d.join();
    EXPECT_EQ(Json::FastWriter().write(mine), Json::FastWriter().write(Value(mine)));
    EXPECT_EQ("b", mine.get("items").get(0).get("tags").get(1).asString());
  }
}

}  // namespace
