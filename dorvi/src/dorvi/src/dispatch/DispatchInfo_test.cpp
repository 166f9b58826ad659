/*
 * Checks the binary dispatch envelope byte for byte and the member names that its records report.
 * In the table test, a case fills a DispatchInfoHack, storeBinary turns it into bytes, these are
 * compared with bytes put together by le32 and cat, and loadBinary reads them back for a
 * comparison field by field. The error envelope is checked by a round trip alone, and type 0 is
 * read from a raw byte.
 */
#include "DORVI/DispatchInfo.h"

#include <gtest/gtest.h>

#include <vector>

#include "CallTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The value's four bytes, least significant first, whatever the byte order of the host. The cast
// to unsigned keeps the shifts well defined for negative ids: -1 gives ff ff ff ff, and 7 gives 07
// 00 00 00.
Bytes le32(int v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u >> 16),
          static_cast<unsigned char>(u >> 24)};
}

// Joins the parts in the order given. A braced number such as {0x52} becomes a part of one byte,
// not a part of that length.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses a protocol of its own, as loadBinary does, so the bytes are all that passes from storing to
// loading.
Bytes storeBinary(const DORVI::DispatchInfoHack& info) {
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(calltest::binaryProtocol());
  Bytes bytes;
  protocol->storeRecord(&info, bytes);
  return bytes;
}

// Loads into a newly constructed record, so a field the bytes do not carry shows its initial value
// in the comparisons.
DORVI::DispatchInfoHack loadBinary(const Bytes& bytes) {
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(calltest::binaryProtocol());
  DORVI::DispatchInfoHack info;
  protocol->loadRecord(&info, bytes);
  return info;
}

struct EnvelopeCase {
  const char* what;
  std::function<void(DORVI::DispatchInfoHack&)> fill;
  Bytes expected;
};

TEST(DispatchInfo, BinaryEnvelopeIsTheTypeByteAndTheSelectedMemberOnly) {
  // A name is written as an eight-byte length, least significant byte first, and then its
  // characters: "getObjectId" has 11, hence 0x0b and seven zeros. The last case sets a handler id
  // that must not appear in the output, since type 0 selects no member.
  const std::vector<EnvelopeCase> cases = {
      {"result", [](auto& i) { i.type = 'R'; i.result.completionHandlerId = 7; }, cat({{0x52}, le32(7)})},
      {"call with answer by id",
       [](auto& i) { i.type = 'I'; i.invoke = {}; i.invoke.objectId = -1; i.invoke.methodId = 2;
                     i.invoke.completionHandlerId = 3; },
       cat({{0x49}, le32(-1), le32(2), le32(3)})},
      {"call without answer by id", [](auto& i) { i.type = 'N'; i.notify.objectId = 5; i.notify.methodId = 4; },
       cat({{0x4E}, le32(5), le32(4)})},
      {"priority call without answer by id",
       [](auto& i) { i.type = 'n'; i.notify.objectId = 5; i.notify.methodId = 4; }, cat({{0x6E}, le32(5), le32(4)})},
      {"priority call with answer by id",
       [](auto& i) { i.type = 'i'; i.invoke.objectId = 1; i.invoke.methodId = 2; i.invoke.completionHandlerId = 9; },
       cat({{0x69}, le32(1), le32(2), le32(9)})},
      {"call with answer by name",
       [](auto& i) { i.type = 0x9C; i.invokeSA.objectId = 1; i.invokeSA.methodName = "getObjectId";
                     i.invokeSA.completionHandlerId = 2; },
       cat({{0x9C}, le32(1), Bytes{0x0b, 0, 0, 0, 0, 0, 0, 0, 'g', 'e', 't', 'O', 'b', 'j', 'e', 'c', 't', 'I', 'd'},
            le32(2)})},
      {"priority call with answer by name",
       [](auto& i) { i.type = 0xBC; i.invokeSA.objectId = 1; i.invokeSA.methodName = "x";
                     i.invokeSA.completionHandlerId = 2; },
       cat({{0xBC}, le32(1), Bytes{1, 0, 0, 0, 0, 0, 0, 0, 'x'}, le32(2)})},
      {"priority call without answer by name",
       [](auto& i) { i.type = 0xC1; i.notifySA.objectId = 3; i.notifySA.methodName = "x"; },
       cat({{0xC1}, le32(3), Bytes{1, 0, 0, 0, 0, 0, 0, 0, 'x'}})},
      {"unknown type", [](auto& i) { i.type = 0; i.result.completionHandlerId = 7; }, Bytes{0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, so that no field set by an earlier fill reaches the next comparison.
    DORVI::DispatchInfoHack info;
    c.fill(info);
    const Bytes bytes = storeBinary(info);
    EXPECT_EQ(bytes, c.expected);
    // Reading back gives the same type and fields.
    DORVI::DispatchInfoHack back = loadBinary(bytes);
    // The result member is not among the compared fields: the unknown type case sets it to 7 but
    // stores the type byte alone, from which it reads back as 0.
    EXPECT_EQ(back.type, info.type);
    EXPECT_EQ(back.targetObjectId(), info.targetObjectId());
    // Where the case's type does not select these members, both sides hold the initial values.
    EXPECT_EQ(back.invoke.completionHandlerId, info.invoke.completionHandlerId);
    EXPECT_EQ(back.invokeSA.methodName, info.invokeSA.methodName);
    EXPECT_EQ(back.invokeSA.completionHandlerId, info.invokeSA.completionHandlerId);
  }
}

TEST(DispatchInfo, ErrorEnvelopeCarriesTheWideText) {
  DORVI::DispatchInfoHack info;
  info.type = 'E';
  info.error.completionHandlerId = 4;
  info.error.errorCode = -1;
  info.error.errorMsg = L"object no longer exists";
  DORVI::DispatchInfoHack back = loadBinary(storeBinary(info));
  EXPECT_EQ(back.type, 'E');
  EXPECT_EQ(back.error.completionHandlerId, 4);
  EXPECT_EQ(back.error.errorCode, -1);
  EXPECT_EQ(back.error.errorMsg, L"object no longer exists");
}

TEST(DispatchInfo, TypeZeroReadsTheTypeAloneAndLeavesSubRecordsEmpty) {
  DORVI::DispatchInfoHack back = loadBinary(Bytes{0x00});
  EXPECT_EQ(back.type, 0);
  EXPECT_EQ(back.result.completionHandlerId, 0);
  EXPECT_EQ(back.invoke.objectId, 0);
  EXPECT_TRUE(back.invokeSA.methodName.empty());
  EXPECT_EQ(back.targetObjectId(), 0);
}

TEST(DispatchInfo, MemberNamesAreThoseTheJsonEncodingsAddress) {
  // The lists end with an empty string, not a null pointer, so the loop tests the first character
  // of each entry.
  auto names = [](const char** n) {
    std::vector<std::string> out;
    for (; **n; ++n) out.push_back(*n);
    return out;
  };
  using V = std::vector<std::string>;
  DORVI::DispatchInfoHack info;
  // The text names differ from the field names for calls by name: notifySA is addressed as
  // "notifyS" and invokeSA as "invokeS".
  EXPECT_EQ(names(info.getMemberNames()), (V{"type", "error", "result", "notify", "invoke", "notifyS", "invokeS"}));
  EXPECT_EQ(names(DORVI::DispatchInfoHack::packetMemberNames()), (V{"Dispatch", "Error", "Result", "Notify", "Invoke"}));
  EXPECT_EQ(names(info.error.getMemberNames()), (V{"completionHandlerId", "errorCode", "errorMsg"}));
  EXPECT_EQ(names(info.result.getMemberNames()), (V{"completionHandlerId"}));
  EXPECT_EQ(names(info.notify.getMemberNames()), (V{"objectId", "methodId"}));
  EXPECT_EQ(names(info.invoke.getMemberNames()), (V{"objectId", "methodId", "completionHandlerId"}));
  EXPECT_EQ(names(info.notifySA.getMemberNames()), (V{"objectId", "methodName"}));
  EXPECT_EQ(names(info.invokeSA.getMemberNames()), (V{"objectId", "methodName", "completionHandlerId"}));
}

}  // namespace
