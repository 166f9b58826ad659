/*
 * Splits a message text with numbered placeholders such as "%2:04x" into parts once, then fills
 * those parts with arguments on each call. The constructor stores a printf format per argument
 * number, the argument numbers in text order and the literal pieces around them. formatV reads
 * arguments in number order, prints each with its own format and joins the results in text order;
 * format wraps it for a plain argument list. Bad texts throw while parsing, whereas a wrong
 * argument count puts a fixed error text in the output.
 */
#include "KYRCommon/MessageFormat.h"

#include <cwchar>
#include <stdexcept>

#include "LeadingInt.h"

namespace {

const wchar_t kTypes[] = L"cdifsx";
// A placeholder's options are handed to the C library's printf; anything but flags, width and precision
// could make it read arguments that were never passed (a "*" width) or write through one (an "n"
// conversion).
const wchar_t kOptionCharacters[] = L"-+ #0123456789.";

// Runs before parsing because the highest number allowed is the count itself: "%2:d" alone counts
// 1, so its 2 is out of range. A "%%" pair counts as nothing.
int countPlaceholders(const std::wstring& text) {
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'%') continue;
    if (i + 1 == text.size()) break;
    if (text[i + 1] == L'%') {
      ++i;
      continue;
    }
    ++n;
  }
  return n;
}

}  // namespace

MessageFormat::MessageFormat(const std::wstring& text) {
  ParseRecord record;
  tokenize(text, record);
  placeholders_ = std::move(record.placeholders);
  order_ = std::move(record.order);
  literals_ = std::move(record.literals);
}

void MessageFormat::tokenize(const std::wstring& source, ParseRecord& record) {
  const std::wstring text = source;
  const int n = countPlaceholders(text);
  if (n > kMaxPlaceholders) throw std::runtime_error("Invalid MessageFormat");
  std::vector<bool> used(n + 1, false);
  record.placeholders.assign(n, Placeholder());
  record.order.clear();
  record.literals.clear();

  size_t literalStart = 0;
  size_t p = 0;
  while ((p = text.find(L'%', p)) != std::wstring::npos) {
    if (p + 1 < text.size() && text[p + 1] == L'%') {
      // Only the search position moves, not literalStart, so both percent signs stay in the
      // literal and reach the output doubled.
      p += 2;
      continue;
    }
    const size_t colon = text.find(L':', p + 1);
    if (colon == std::wstring::npos) throw std::runtime_error("Invalid MessageFormat");
    // Saturation matters here: 4294967297 becomes INT_MAX and fails the range check below instead
    // of wrapping to 1.
    const int number = KYRCommon::leadingInt(text.data() + p + 1, text.data() + colon);
    if (number < 1) throw std::runtime_error("Invalid MessageFormat");
    if (number > n) throw std::runtime_error("Argument out of range");
    if (used[number]) throw std::runtime_error("Argument specified twice");
    // The first type letter after the colon ends the placeholder. "%1:5.2f" gives the options
    // "5.2" and type f; "%1:ld" gives "l", which the next check refuses.
    const size_t typePos = text.find_first_of(kTypes, colon + 1);
    if (typePos == std::wstring::npos) throw std::runtime_error("Invalid message format");
    const std::wstring options = text.substr(colon + 1, typePos - colon - 1);
    if (options.find_first_not_of(kOptionCharacters) != std::wstring::npos)
      throw std::runtime_error("Invalid message format");

    const wchar_t type = text[typePos];
    Placeholder& placeholder = record.placeholders[number - 1];
    placeholder.type = type;
    // The C library reads "%s" and "%c" as narrow even in wide printf; the arguments here are wide.
    placeholder.printfFormat = L"%" + options;
    if (type == L's' || type == L'c') placeholder.printfFormat += L'l';
    placeholder.printfFormat += type;
    used[number] = true;
    record.order.push_back(number);
    record.literals.push_back(text.substr(literalStart, p - literalStart));
    literalStart = p = typePos + 1;
  }
  // The tail is stored even when empty, so there is one more literal than there are entries in the
  // order list; formatV relies on that.
  record.literals.push_back(text.substr(literalStart));
}

std::wstring& MessageFormat::format(std::wstring& out, int count, ...) const {
  va_list args;
  va_start(args, count);
  try {
    formatV(out, count, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return out;
}

std::wstring& MessageFormat::formatV(std::wstring& out, int count, va_list args) const {
  const size_t n = order_.size();
  if (count < 0 || static_cast<size_t>(count) != n) {
    out = L"MessageFormat error: Invalid number of arguments for message";
    return out;
  }
  std::vector<std::wstring> texts(n);
  wchar_t buffer[kArgumentBuffer + 1];
  // va_arg must take the arguments in the order they were passed, so they are printed by number
  // first and placed later. For "%2:s then %1:s" the order list is 2, 1.
  for (size_t i = 0; i < n; ++i) {
    const Placeholder& placeholder = placeholders_[i];
    const wchar_t* format = placeholder.printfFormat.c_str();
    int written;
    switch (placeholder.type) {
      case L'c':
        written = std::swprintf(buffer, kArgumentBuffer + 1, format, static_cast<wint_t>(va_arg(args, int)));
        break;
      case L'd':
      case L'i':
        written = std::swprintf(buffer, kArgumentBuffer + 1, format, va_arg(args, int));
        break;
      case L'x':
        written = std::swprintf(buffer, kArgumentBuffer + 1, format, static_cast<unsigned>(va_arg(args, int)));
        break;
      case L'f':
        written = std::swprintf(buffer, kArgumentBuffer + 1, format, va_arg(args, double));
        break;
      case L's':
        written = std::swprintf(buffer, kArgumentBuffer + 1, format, va_arg(args, const wchar_t*));
        break;
      default:
        throw std::runtime_error("unknown token type");
    }
    // swprintf returns a negative value when the text does not fit the buffer. Only that argument
    // is replaced; the others still print.
    if (written < 0)
      texts[i] = L"<format error>";
    else
      texts[i].assign(buffer, static_cast<size_t>(written));
  }
  std::wstring result = literals_[0];
  for (size_t k = 0; k < n; ++k) {
    result += texts[order_[k] - 1];
    result += literals_[k + 1];
  }
  // Assigned last, so an argument that points into the old content of out is read before it is
  // replaced.
  out = std::move(result);
  return out;
}
