// The client instance's start-up argument store and what it derives from it, and the instance's access.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"

namespace {

using velmokyr::client::DLLInstanceData;

TEST(DLLInstanceDataTest, SessionKindIdAndCharacteristicsFollowTheStartUpArguments) {
  struct Case {
    std::map<std::wstring, std::wstring> arguments;
    int kind;
    std::wstring id;
    std::wstring type;
  };
  const std::map<std::wstring, std::wstring> model = {{L"_kyr-modelname", L"demo"}, {L"_kyr-modelversion", L"1.2"}};
  // Adds the model name and version, without which getSessionCharacteristics throws 666. insert
  // leaves a key already in extra as it is.
  auto with = [&](std::map<std::wstring, std::wstring> extra) {
    extra.insert(model.begin(), model.end());
    return extra;
  };
  // The last row shows the precedence: with both ids present the web-UI one wins, giving kind 1,
  // id w1 and type data, and the session type "batch" is ignored.
  const Case cases[] = {
      {with({}), 2, L"", L"winui"},
      {with({{L"_kyr-session-id", L"s1"}}), 0, L"s1", L"solver"},
      {with({{L"_kyr-session-id", L"s1"}, {L"_kyr-session-type", L"batch"}}), 0, L"s1", L"batch"},
      {with({{L"_kyr-webui-session-id", L"w1"}, {L"_kyr-session-id", L"s1"}, {L"_kyr-session-type", L"batch"}}), 1,
       L"w1", L"data"},
  };
  for (const Case& c : cases) {
    // Made directly, not through getOrCreateInstance, so each case starts without arguments and
    // the process-wide pointer stays empty.
    Common::SmartPtr<DLLInstanceData> instance(new DLLInstanceData());
    for (const auto& a : c.arguments) instance->setArgument(a.first, a.second);
    SCOPED_TRACE(KYRCommon::wideStringToUtf8(c.type));
    EXPECT_EQ(c.kind, instance->getSessionKind());
    EXPECT_EQ(c.id, instance->getSessionId());
    const auto characteristics = instance->getSessionCharacteristics();
    EXPECT_EQ(c.type, characteristics.type);
    EXPECT_EQ(L"demo", characteristics.app);
    EXPECT_EQ(L"1.2", characteristics.appVersion);
    // 32 lower-case hexadecimal digits, new each time.
    EXPECT_TRUE(std::regex_match(KYRCommon::wideStringToUtf8(characteristics.id), std::regex("[0-9a-f]{32}")));
    // Each call makes a new GUID, so the id belongs to one call and not to the instance.
    EXPECT_NE(characteristics.id, instance->getSessionCharacteristics().id);
  }
}

TEST(DLLInstanceDataTest, CharacteristicsNeedTheModelsNameAndVersion) {
  Common::SmartPtr<DLLInstanceData> instance(new DLLInstanceData());
  const auto failure = [&] {
    try {
      instance->getSessionCharacteristics();
    } catch (const DORVI::UserException& e) {
      // The text is copied because the exception ends with its handler.
      return std::make_pair(e.getErrorCode(), std::string(e.what()));
    }
    return std::make_pair(0, std::string());
  };
  EXPECT_EQ(std::make_pair(666, std::string("could not find appname")), failure());
  instance->setArgument(L"_kyr-modelname", L"demo");
  // The name is checked before the version, so the second message appears only once the name is
  // set.
  EXPECT_EQ(std::make_pair(666, std::string("could not find appversion")), failure());
}

TEST(DLLInstanceDataTest, WithoutAnInstanceAccessFailsWithNotInitialized) {
  ASSERT_FALSE(DLLInstanceData::findInstance());
  try {
    DLLInstanceData::getInstance();
    FAIL() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(2000, e.getErrorCode());
    EXPECT_STREQ("KYR not initialized [error 2000].", e.what());
  }
  EXPECT_FALSE(DLLInstanceData::isInitialized());
  const auto made = DLLInstanceData::getOrCreateInstance();
  // Creating an instance does not initialise it; that takes setInitialized. getInstance needs only
  // that it exists.
  EXPECT_FALSE(DLLInstanceData::isInitialized());
  EXPECT_EQ(made, DLLInstanceData::getInstance());
  // This clears the pointer at once, but made still holds a reference, so the teardown happens
  // when the test returns.
  DLLInstanceData::releaseInstance();
  EXPECT_FALSE(DLLInstanceData::findInstance());
}

}  // namespace
