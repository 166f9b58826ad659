/*
 * Checks that attribute lists and link lists reach the tracing layer through the adapters
 * unchanged and in place. A single table pairs a value of each attribute alternative with what a
 * recorded span should hold for it, and the tests iterate a list built from that table. Most of
 * them put a lambda where the layer's callback would be and compare addresses and lengths, so that
 * a copy would show; the last one sends the table through a real span and reads it back. The
 * table's row order has to follow the variant's index order, because list positions are compared
 * with indexes.
 */
#include "KeyValueIterableAdapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestPipeline.h"
#include "opentelemetry/sdk/common/AttributeMap.h"

namespace tellum {
namespace {

using Owned = opentelemetry::sdk::common::OwnedAttributeValue;

// The spans and views in the table refer to these constants without owning them, so they are at
// namespace scope and last as long as the static table.
const bool kBools[] = {true, false, true};
const int32_t kInt32s[] = {-1, 0, 2147483647};
// The minimum is written as a subtraction because 9223372036854775808 by itself does not fit a
// signed long long, and the minus sign is applied after the literal is read.
const int64_t kInt64s[] = {-9223372036854775807LL - 1, 42};
const uint32_t kUInt32s[] = {4294967295u};
const double kDoubles[] = {0.5, -2.25};
const char kLiteral[] = "zero-terminated";
// The table takes substr(2, 4) of this, "view", which is followed by a comma. Code that read on to
// a terminator instead of using the length would return more than those four characters.
const std::string kText = "a view, not terminated here";
// The empty string in the middle has to arrive as an element of its own: dropping it would shift
// "third", and treating it as an end would lose it.
const std::string_view kViews[] = {"first", "", "third"};
const uint64_t kUInt64s[] = {18446744073709551615ull, 1};
const uint8_t kBytes[] = {0x00, 0x7f, 0xff};

struct Case {
  const char* key;
  common::AttributeValue value;
  // The owning form of the value: text becomes a std::string and a span becomes a vector, so it
  // does not depend on the caller's memory.
  Owned recorded;
};

// One row per alternative, in index order, with what a recorded span keeps of it.
const std::vector<Case>& cases() {
  // A row's position is its variant index, from "bool" at 0 to "bytes" at 15, so a new alternative
  // needs its row at its own index and not simply at a convenient place.
  static const std::vector<Case> table = {
      {"bool", true, true},
      {"int32", int32_t(-7), int32_t(-7)},
      {"int64", int64_t(1) << 40, int64_t(1) << 40},
      {"uint32", uint32_t(4000000000u), uint32_t(4000000000u)},
      {"double", 3.5, 3.5},
      {"chars", static_cast<const char*>(kLiteral), std::string(kLiteral)},
      {"view", std::string_view(kText).substr(2, 4), std::string("view")},
      {"bools", nostd::span<const bool>(kBools), std::vector<bool>{true, false, true}},
      {"int32s", nostd::span<const int32_t>(kInt32s), std::vector<int32_t>{-1, 0, 2147483647}},
      {"int64s", nostd::span<const int64_t>(kInt64s), std::vector<int64_t>{-9223372036854775807LL - 1, 42}},
      {"uint32s", nostd::span<const uint32_t>(kUInt32s), std::vector<uint32_t>{4294967295u}},
      {"doubles", nostd::span<const double>(kDoubles), std::vector<double>{0.5, -2.25}},
      {"views", nostd::span<const std::string_view>(kViews), std::vector<std::string>{"first", "", "third"}},
      {"uint64", uint64_t(18446744073709551615ull), uint64_t(18446744073709551615ull)},
      {"uint64s", nostd::span<const uint64_t>(kUInt64s), std::vector<uint64_t>{18446744073709551615ull, 1}},
      {"bytes", nostd::span<const uint8_t>(kBytes), std::vector<uint8_t>{0x00, 0x7f, 0xff}},
  };
  return table;
}

std::vector<common::KeyValue> keyValues() {
  std::vector<common::KeyValue> list;
  for (const Case& c : cases()) {
    list.emplace_back(c.key, c.value);
  }
  return list;
}

// Where a span alternative points, and how many elements it has; empty for scalars.
std::pair<const void*, size_t> viewOf(const common::AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> std::pair<const void*, size_t> {
        using V = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time for each alternative, which is needed because a
        // bool or a double has no data() to compile against.
        if constexpr (nostd::is_span<V>::value) {
          return {v.data(), v.size()};
        } else if constexpr (std::is_same<V, std::string_view>::value) {
          return {v.data(), v.size()};
        } else if constexpr (std::is_same<V, const char*>::value) {
          // A plain character pointer carries no length, so 0 stands in for it; the address alone
          // shows whether the text was copied.
          return {v, 0};
        } else {
          // Scalars refer to no storage, so they compare equal here whatever they hold. Their
          // values are compared in the recorded span instead.
          return {nullptr, 0};
        }
      },
      value);
}

TEST(KeyValueIterableAdapterTest, EveryKindArrivesInPlaceWithItsIndex) {
  // Stops the test when the variant and the table differ in length, before the index comparisons
  // below could mislead.
  ASSERT_EQ(cases().size(), std::variant_size<common::AttributeValue>::value);
  const std::vector<common::KeyValue> list = keyValues();
  common::KeyValueIterableView<std::vector<common::KeyValue>> view(list);
  // The adapter keeps a reference to the view, so the view is a named local declared before it.
  util::KeyValueIterableAdapter adapter(view);
  EXPECT_EQ(adapter.size(), list.size());

  // Read twice: the adapter keeps no state between iterations.
  for (int pass = 0; pass < 2; ++pass) {
    size_t i = 0;
    EXPECT_TRUE(adapter.ForEachKeyValue([&](std::string_view key, opentelemetry::common::AttributeValue value) {
      const Case& c = cases()[i];
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(key.data(), list[i].first.data()) << "keys are not copied";
      EXPECT_EQ(value.index(), i) << c.key;
      // List position, the index of the row's own value and the delivered index have to agree,
      // which also shows that no alternative was turned into a similar one, such as int32 into
      // int64.
      EXPECT_EQ(value.index(), c.value.index());
      EXPECT_EQ(viewOf(value), viewOf(c.value)) << c.key << ": same elements, same count";
      ++i;
      return true;
    }));
    EXPECT_EQ(i, list.size());
  }
}

TEST(KeyValueIterableAdapterTest, StringViewArrayKeepsItsStringsInOrder) {
  const std::vector<common::KeyValue> list = {{"views", nostd::span<const std::string_view>(kViews)}};
  common::KeyValueIterableView<std::vector<common::KeyValue>> view(list);
  std::vector<std::string> seen;
  util::KeyValueIterableAdapter(view).ForEachKeyValue([&](std::string_view, opentelemetry::common::AttributeValue v) {
    for (std::string_view s : std::get<nostd::span<const std::string_view>>(v)) {
      seen.emplace_back(s);
    }
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "", "third"}));
}

TEST(KeyValueIterableAdapterTest, EmptyListAndEarlyStop) {
  const std::vector<common::KeyValue> empty;
  common::KeyValueIterableView<std::vector<common::KeyValue>> emptyView(empty);
  util::KeyValueIterableAdapter emptyAdapter(emptyView);
  EXPECT_EQ(emptyAdapter.size(), 0u);
  int calls = 0;
  // With nothing to visit, the iteration counts as complete: the result is true although the
  // callback did not run.
  EXPECT_TRUE(emptyAdapter.ForEachKeyValue([&](std::string_view, opentelemetry::common::AttributeValue) {
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 0);

  const std::vector<common::KeyValue> list = keyValues();
  common::KeyValueIterableView<std::vector<common::KeyValue>> view(list);
  // The count is still 0 here, so the callback returns true at 1 and 2 and false at 3. The
  // iteration stops there, with 13 of the 16 entries unread, and passes the false on.
  EXPECT_FALSE(util::KeyValueIterableAdapter(view).ForEachKeyValue(
      [&](std::string_view, opentelemetry::common::AttributeValue) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

TEST(KeyValueIterableAdapterTest, LinksArriveWithTheirContextAndAttributes) {
  SpanContext remote;
  // One byte is set at the end of the trace id and one at the start of the span id, so reversed or
  // shifted bytes would show in the hex comparison.
  remote.traceId[15] = 0xab;
  remote.spanId[0] = 0xcd;
  // Two bits are set, so a conversion that kept just the sampled bit would give 0x01 and fail.
  remote.traceFlags = 0x03;
  remote.isRemote = true;
  // The second link has a default context and no attributes; it still has to be delivered, as an
  // invalid context with an empty list.
  const std::initializer_list<SpanLink> links = {{remote, {{"a", int32_t(1)}, {"b", true}}}, {SpanContext(), {}}};
  SpanContextKeyValueIterableView<std::initializer_list<SpanLink>> view(links);
  util::SpanContextKeyValueIterableAdapter adapter(view);
  EXPECT_EQ(adapter.size(), 2u);

  std::vector<std::pair<opentelemetry::trace::SpanContext, size_t>> seen;
  EXPECT_TRUE(adapter.ForEachKeyValue(
      [&](opentelemetry::trace::SpanContext context, const opentelemetry::common::KeyValueIterable& attributes) {
        // The attribute list is a wrapper that exists for this callback alone, so its size is
        // taken now and no reference to it is kept.
        seen.emplace_back(context, attributes.size());
        return true;
      }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(testing::hex(seen[0].first.trace_id().Id().data(), 16), testing::traceIdOf(remote));
  EXPECT_EQ(testing::hex(seen[0].first.span_id().Id().data(), 8), testing::spanIdOf(remote));
  EXPECT_EQ(seen[0].first.trace_flags().flags(), 0x03);
  EXPECT_TRUE(seen[0].first.IsRemote());
  EXPECT_EQ(seen[0].second, 2u);
  EXPECT_FALSE(seen[1].first.IsValid());
  EXPECT_EQ(seen[1].second, 0u);

  int calls = 0;
  EXPECT_FALSE(adapter.ForEachKeyValue(
      [&](opentelemetry::trace::SpanContext, const opentelemetry::common::KeyValueIterable&) {
        ++calls;
        return false;
      }));
  EXPECT_EQ(calls, 1);
}

TEST(KeyValueIterableAdapterTest, RecordedSpanKeepsEveryKind) {
  testing::TestPipeline pipeline;
  const std::vector<common::KeyValue> list = keyValues();
  common::KeyValueIterableView<std::vector<common::KeyValue>> attributes(list);
  const std::vector<SpanLink> none;
  SpanContextKeyValueIterableView<std::vector<SpanLink>> noLinks(none);
  // The span ends within this statement, which hands it to the pipeline before the list is read
  // back.
  pipeline.tracer->StartSpan("all kinds", attributes, noLinks, StartSpanOptions())->End();

  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 1u);
  const auto& recorded = spans[0]->GetAttributes();
  EXPECT_EQ(recorded.size(), cases().size());
  for (const Case& c : cases()) {
    const Owned* value = recorded.Find(c.key);
    ASSERT_NE(value, nullptr) << c.key;
    // Comparing the variants checks the alternative as well as the value: -7 kept as an int64
    // would not equal the expected int32.
    EXPECT_EQ(*value, c.recorded) << c.key;
  }
}

}  // namespace
}  // namespace tellum
