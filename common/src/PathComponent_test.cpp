#include <gtest/gtest.h>

#include <string>

#include "common/PathComponent.h"

namespace {

TEST(PathComponent, OnlyOneLevelBelowTheFolderIsSafe) {
  const struct {
    std::wstring name;
    bool safe;
  } cases[] = {
      {L"abc", true},
      {L"KYRTemp-0A1B2C3D", true},
      {L"a.b", true},
      {L"...", true},
      {L"\u00e4\u4e2d", true},
      {L"", false},
      {L".", false},
      {L"..", false},
      {L"../../x", false},
      {L"/abs", false},
      {L"a/b", false},
      {L"a\\b", false},
      {L"C:\\x", false},
      {L"a\nb", false},
      {std::wstring(1, L'\0'), false},
      {L"a\x7f", false},
      {std::wstring(255, L'a'), true},
      {std::wstring(256, L'a'), false},
      {std::wstring(85, L'\u4e2d'), true},   // 255 bytes in UTF-8
      {std::wstring(86, L'\u4e2d'), false},  // 258 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Common::isSafePathComponent(c.name), c.safe) << c.name.size();
}

}  // namespace
