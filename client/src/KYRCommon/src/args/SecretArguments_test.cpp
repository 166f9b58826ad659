#include "args/SecretArguments.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace {

const std::vector<std::wstring> kSecret = {L"--ticket", L"--logonToken", L"--password"};

TEST(SecretArguments, MaskedInEveryForm) {
  const wchar_t* argv[] = {L"/opt/prog",          L"--ticket",      L"T1",           L"--endpoint", L"ws://h",
                           L"--logonToken=T2",    L"--password=",   L"--password",   L"--ticketX=keep",
                           L"--ticket",           L"--sessionId"};
  const auto shown = KYRCommon::maskSecretArguments(11, argv, kSecret, L"***");
  const std::vector<std::wstring> expected = {L"/opt/prog",        L"--ticket",    L"***",         L"--endpoint",
                                              L"ws://h",           L"--logonToken=***", L"--password=***",
                                              L"--password",       L"***",        L"--ticket",     L"***"};
  EXPECT_EQ(shown, expected);
}

TEST(SecretArguments, SecretsInsideOtherValues) {
  const wchar_t* argv[] = {L"prog", L"--endpoint", L"wss://user:pw@kyr/ws?ticket=abc", L"--projectName", L"plain"};
  const auto shown = KYRCommon::maskSecretArguments(5, argv, kSecret, L"***");
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"prog", L"--endpoint", L"wss://user:****@kyr/ws?****", L"--projectName",
                                              L"plain"}));
}

TEST(SecretArguments, ProgramNameIsNeverMasked) {
  const wchar_t* argv[] = {L"--ticket", L"x"};
  const auto shown = KYRCommon::maskSecretArguments(2, argv, kSecret, L"***");
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"--ticket", L"x"}));
}

CommandLineArguments parsedWithSecrets(std::vector<const wchar_t*> args) {
  args.insert(args.begin(), L"prog");
  CommandLineArguments map;
  map.parse(static_cast<int>(args.size()), args.data());
  return map;
}

TEST(SecretArguments, FromFileWithoutItsLineEnd) {
  kyrtest::TempDir dir;
  std::ofstream(dir.file("ticket")) << "eyJ0aWNrZXQiOjF9\r\n";
  const std::string file = dir.file("ticket");
  const std::wstring path(file.begin(), file.end());
  ::setenv("KYR_TEST_SECRET", "from-environment", 1);
  const auto map = parsedWithSecrets({L"--ticketFile", path.c_str()});
  EXPECT_EQ(KYRCommon::readSecretFromFileOrEnvironment(map, L"--ticketFile", "KYR_TEST_SECRET"), L"eyJ0aWNrZXQiOjF9");
  ::unsetenv("KYR_TEST_SECRET");
}

TEST(SecretArguments, FromEnvironmentWhichIsThenRemoved) {
  ::setenv("KYR_TEST_SECRET", "token-1", 1);
  EXPECT_EQ(KYRCommon::readSecretFromFileOrEnvironment(parsedWithSecrets({}), L"--ticketFile", "KYR_TEST_SECRET"), L"token-1");
  EXPECT_EQ(::getenv("KYR_TEST_SECRET"), nullptr);
  EXPECT_EQ(KYRCommon::readSecretFromFileOrEnvironment(parsedWithSecrets({}), L"--ticketFile", "KYR_TEST_SECRET"), L"");
}

TEST(SecretArguments, UnreadableOrOversizedFileFailsTheStart) {
  kyrtest::TempDir dir;
  std::ofstream(dir.file("big")) << std::string(KYRCommon::kMaxSecretFileSize + 1, 'x');
  for (const std::string& file : {dir.file("missing"), dir.file("big"), dir.path()}) {
    SCOPED_TRACE(file);
    const std::wstring path(file.begin(), file.end());
    try {
      KYRCommon::readSecretFromFileOrEnvironment(parsedWithSecrets({L"--ticketFile", path.c_str()}), L"--ticketFile", "KYR_UNSET");
      FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read the file '" + file + "' named by --ticketFile");
    }
  }
  // Exactly the bound is still read.
  std::ofstream(dir.file("max")) << std::string(KYRCommon::kMaxSecretFileSize, 'y');
  const std::string maxFile = dir.file("max");
  const std::wstring max(maxFile.begin(), maxFile.end());
  EXPECT_EQ(KYRCommon::readSecretFromFileOrEnvironment(parsedWithSecrets({L"--ticketFile", max.c_str()}), L"--ticketFile",
                                                       "KYR_UNSET")
                .size(),
            KYRCommon::kMaxSecretFileSize);
}

}  // namespace
