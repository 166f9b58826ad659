#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "KYRCommon/MessageFormat.h"
#include "KYRCommon/MessageIds.h"

// The message catalogue in one language: one parsed MessageFormat per message number.
//
// A number the language has no message for takes the English message of the same number (a number the
// English table lacks formats as "No error"), so that an error never reads as success in another language.
//
// Each message is parsed at its first use, once, also when several threads format it at the same time: a
// process formats a handful of its two thousand messages, and parsing them all would cost every start.
//
// Thread: instance builds the first catalogue once, also when several threads ask at the same time;
// formatting may run on any thread. selectLanguage replaces the current catalogue and runs only at start-up,
// while no other thread formats.
class MsgLib {
public:
  static constexpr int kSlots = 2002;

  // Throws std::invalid_argument for a language number without a row (0 English, 1 Dutch).
  explicit MsgLib(int language);
  MsgLib(const MsgLib&) = delete;
  MsgLib& operator=(const MsgLib&) = delete;

  int language() const { return language_; }

  // The current catalogue; builds the English one on first use.
  static MsgLib& instance();
  // Makes the catalogue of `language` current. For a number without a row it throws std::invalid_argument
  // and leaves no catalogue current, so that the next instance() builds the English one.
  static void selectLanguage(int language);

  // Formats message `id` with `count` arguments (argument 1 first, each of its placeholder's type) into
  // `out`. Throws std::out_of_range for an id outside 0..2001, and the formatter's std::runtime_error for a
  // text it cannot parse; a wrong count gives the formatter's fixed text.
  static std::wstring& formatMessage(const MsgLib& catalogue, std::wstring& out, int count, int id, ...);

  // formatMessage on the current catalogue with the count taken from the arguments, and only argument types
  // the formatter can read (wchar_t, int, unsigned, double, a wide text pointer) accepted at compile time.
  template <typename... Args>
  static std::wstring message(int id, Args... args) {
    static_assert((isMessageArgument<Args>() && ...),
                  "message arguments are wchar_t, int, unsigned, double or wide texts");
    std::wstring out;
    formatMessage(instance(), out, static_cast<int>(sizeof...(Args)), id, args...);
    return out;
  }

  // The parsed message `id`; throws as formatMessage does.
  const MessageFormat& slot(int id) const;

private:
  template <typename T>
  static constexpr bool isMessageArgument() {
    return std::is_same_v<T, wchar_t> || std::is_same_v<T, int> || std::is_same_v<T, unsigned> ||
           std::is_same_v<T, double> || std::is_same_v<T, const wchar_t*> || std::is_same_v<T, wchar_t*>;
  }

  int language_;
  // Each number's text, and its parsed form once it has been used.
  std::vector<const wchar_t*> texts_;
  std::unique_ptr<std::once_flag[]> parsedOnce_;
  std::unique_ptr<std::unique_ptr<MessageFormat>[]> parsed_;
};
