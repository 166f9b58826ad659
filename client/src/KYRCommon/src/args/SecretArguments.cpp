#include "args/SecretArguments.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "KYRCommon/TextConversion.h"
#include "common/Mask.h"

namespace KYRCommon {
namespace {

bool isSecretOption(const std::wstring& argument, const std::vector<std::wstring>& secretOptions) {
  for (const auto& option : secretOptions)
    if (argument == option) return true;
  return false;
}

// The length of "<option>=" when the argument starts with it, else 0.
size_t secretAssignmentPrefix(const std::wstring& argument, const std::vector<std::wstring>& secretOptions) {
  for (const auto& option : secretOptions)
    if (argument.size() > option.size() && argument.compare(0, option.size(), option) == 0 &&
        argument[option.size()] == L'=')
      return option.size() + 1;
  return 0;
}

}  // namespace

std::vector<std::wstring> maskSecretArguments(int argc, const wchar_t* const* argv,
                                              const std::vector<std::wstring>& secretOptions,
                                              const std::wstring& mask) {
  std::vector<std::wstring> shown;
  bool maskNext = false;
  for (int i = 0; i < argc; ++i) {
    const std::wstring argument = argv[i] != nullptr ? argv[i] : L"";
    if (maskNext) {
      shown.push_back(mask);
      maskNext = false;
      continue;
    }
    if (i > 0 && isSecretOption(argument, secretOptions)) {
      shown.push_back(argument);
      maskNext = true;
      continue;
    }
    const size_t prefix = i > 0 ? secretAssignmentPrefix(argument, secretOptions) : 0;
    // Secrets inside other values too: a URI's query or user information, a password field.
    shown.push_back(prefix > 0 ? argument.substr(0, prefix) + mask : Common::maskSecrets(argument));
  }
  return shown;
}

std::wstring readSecretFromFileOrEnvironment(const CommandLineArguments& arguments, const std::wstring& fileOption,
                                             const char* variable) {
  std::string secret;
  const std::wstring file = arguments.value(fileOption);
  if (!file.empty()) {
    const std::string path = wideStringToUtf8ForLog(file);
    std::ifstream in(path, std::ios::binary);
    char buffer[4096];
    bool tooLarge = false;
    while (in && !tooLarge) {
      in.read(buffer, sizeof buffer);
      secret.append(buffer, static_cast<size_t>(in.gcount()));
      tooLarge = secret.size() > kMaxSecretFileSize;
    }
    if (!in.eof() || tooLarge) {
      throw std::runtime_error("cannot read the file '" + path + "' named by " + wideStringToUtf8ForLog(fileOption));
    }
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ' ||
                               secret.back() == '\t'))
      secret.pop_back();
  } else if (const char* value = std::getenv(variable)) {
    secret = value;
    ::unsetenv(variable);
  }
  return utf8StringToWide(secret);
}

}  // namespace KYRCommon
