/*
 * Exercises readSecret() on real files in a temporary directory and on a pipe standing in for
 * standard input, then readOptions() on top of it. Refused sources are checked as closely as
 * accepted ones: the reason must fit the case, must not contain the secret, and the output string
 * must end up empty. writeSecret() creates each file with the permission bits a case needs.
 */
#include "startup/SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "KYRCommon/TextConversion.h"
#include "common/Descriptor.h"
#include "startup/Startup.h"
#include "testing/TempDir.h"

namespace {

using KYRLauncher::readSecret;

std::string writeSecret(const kyrtest::TempDir& dir, const std::string& name, const std::string& content,
                        mode_t mode) {
  const std::string path = dir.file(name);
  std::ofstream(path) << content;
  // The mode is set after the write: the mode of a newly created file depends on the umask, and a
  // 0400 file could not be opened for writing afterwards.
  chmod(path.c_str(), mode);
  return path;
}

TEST(SecretFileTest, AnOwnerOnlyFileGivesItsFirstLine) {
  kyrtest::TempDir dir("kyrlauncher-secret");
  std::string secret;
  std::string why;
  // All three endings, LF, CRLF and none, must give the same nine characters, with the inner blank
  // kept.
  for (const char* content : {"p@ss word\n", "p@ss word\r\n", "p@ss word"}) {
    ASSERT_TRUE(readSecret(writeSecret(dir, "pw", content, 0600), 0, 4096, secret, why)) << why;
    EXPECT_EQ(secret, "p@ss word");
  }
  // A mode stricter than 0600 is accepted as well, since the owner can still read the file.
  ASSERT_TRUE(readSecret(writeSecret(dir, "ro", "x", 0400), 0, 4096, secret, why)) << why;
}

TEST(SecretFileTest, FilesOthersMayReadOrThatAreNoPlainFileAreRefused) {
  kyrtest::TempDir dir("kyrlauncher-secret");
  const std::string open = writeSecret(dir, "open", "s3cret", 0644);
  const std::string group = writeSecret(dir, "group", "s3cret", 0620);
  const std::string target = writeSecret(dir, "target", "s3cret", 0600);
  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // 5000 bytes against the limit of 4096 passed below; the mode is right, so size is the sole
  // ground for refusal.
  const std::string large = writeSecret(dir, "large", std::string(5000, 'x'), 0600);
  const std::pair<std::string, std::string> cases[] = {
      {open, "may be read or written by others (mode 0644); it must be 0600"},
      {group, "(mode 0620)"},
      {link, "cannot open '" + link + "'"},
      {dir.path(), "is not a regular file"},
      {dir.file("missing"), "cannot open"},
      {large, "holds more than 4096 bytes"},
  };
  for (const auto& [path, reason] : cases) {
    // Starts non-empty, so the last check of the loop shows that a refusal clears the caller's
    // string.
    std::string secret = "left";
    std::string why;
    EXPECT_FALSE(readSecret(path, 0, 4096, secret, why)) << path;
    EXPECT_NE(why.find(reason), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    EXPECT_EQ(secret, "");
  }
}

TEST(SecretFileTest, ADashReadsStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Common::Descriptor readEnd(fds[0]);
  {
    // Closing the write end at the end of this block gives the reader an end of file after the 11
    // bytes; with it open, a read to the end would block.
    Common::Descriptor writeEnd(fds[1]);
    ASSERT_EQ(write(writeEnd.get(), "from stdin\n", 11), 11);
  }
  std::string secret;
  std::string why;
  ASSERT_TRUE(readSecret("-", readEnd.get(), 4096, secret, why)) << why;
  EXPECT_EQ(secret, "from stdin");
}

TEST(SecretFileTest, TheFileOptionsReplaceTheCommandLinesSecrets) {
  kyrtest::TempDir dir("kyrlauncher-secret");
  const std::string good = writeSecret(dir, "pw", "fr\xC3\xBCh\n", 0600);
  const std::string open = writeSecret(dir, "open", "dGlj\n", 0644);
  // Offers the plain options and the file options together, so the test shows which of them wins.
  class Options : public KYRLauncher::OptionSource {
  public:
    Options(std::wstring pw, std::wstring ticket) : pw_(std::move(pw)), ticket_(std::move(ticket)) {}
    bool has(const std::wstring& word) const override {
      return word == L"--password-file" || word == L"--ticket-file" || word == L"--password" || word == L"--ticket";
    }
    std::wstring value(const std::wstring& word) const override {
      if (word == L"--password-file") return pw_;
      if (word == L"--ticket-file") return ticket_;
      if (word == L"--password") return L"on the command line";
      if (word == L"--ticket") return L"AAAA";
      return L"";
    }

  private:
    std::wstring pw_, ticket_;
  };
  KYRLauncher::LaunchSettings settings;
  KYRLauncher::StartupValues values;
  KYRLauncher::readOptions(Options(KYRCommon::utf8StringToWide(good), KYRCommon::utf8StringToWide(open)), settings,
                           values);
  EXPECT_EQ(settings.password, L"fr\u00fch");
  // The refused ticket file leaves no ticket rather than the command line's.
  EXPECT_EQ(values.ticketText, "");
  ASSERT_EQ(values.refusals.size(), 1u);
  // rfind() with position 0 matches at the start alone, so the refusal must begin with the
  // option's name.
  EXPECT_EQ(values.refusals[0].rfind("--ticket-file: '" + open + "' may be read or written by others", 0), 0u)
      << values.refusals[0];
}

}  // namespace
