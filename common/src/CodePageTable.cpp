#include "common/CodePageTable.h"

#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace Common {
namespace {

struct CodePageRow {
  int codePage;
  const char* name;
};

// Sorted by code page, each code page once; names repeat where code pages share a character set.
constexpr CodePageRow kCodePages[] = {
    {37, "IBM037"}, {437, "IBM437"}, {500, "IBM500"}, {708, "ASMO-708"}, {709, "ASMO_449"}, {710, "ARABIC"},
    {720, "CP720"}, {737, "CP737"}, {775, "IBM775"}, {850, "IBM850"}, {852, "IBM852"}, {855, "IBM855"},
    {857, "IBM857"}, {858, "CP858"}, {860, "IBM860"}, {861, "IBM861"}, {862, "IBM862"}, {863, "IBM863"},
    {864, "IBM864"}, {865, "IBM865"}, {866, "IBM866"}, {869, "IBM869"}, {870, "IBM870"}, {874, "WINDOWS-874"},
    {875, "CP875"}, {932, "CP932"}, {936, "GB2312"}, {949, "CP949"}, {950, "BIG5"}, {1026, "IBM1026"},
    {1047, "IBM1047"}, {1140, "IBM1140"}, {1141, "IBM1141"}, {1142, "IBM1142"}, {1143, "IBM1143"},
    {1144, "IBM1144"}, {1145, "IBM1145"}, {1146, "IBM1146"}, {1147, "IBM1147"}, {1148, "IBM1148"},
    {1149, "IBM1149"}, {1200, "UTF-16LE"}, {1201, "UTF-16BE"}, {1250, "WINDOWS-1250"}, {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"}, {1253, "WINDOWS-1253"}, {1254, "WINDOWS-1254"}, {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"}, {1257, "WINDOWS-1257"}, {1258, "WINDOWS-1258"}, {1361, "JOHAB"}, {10000, "MAC"},
    {10001, "OSF00010001"}, {10002, "OSF00010002"}, {10003, "OSF00010003"}, {10004, "OSF00010004"},
    {10005, "OSF00010005"}, {10006, "OSF00010006"}, {10007, "OSF00010007"}, {10008, "OSF00010008"},
    {10010, "OSF00010010"}, {10017, "OSF00010017"}, {10021, "OSF00010021"}, {10029, "OSF00010029"},
    {10079, "OSF00010079"}, {10081, "OSF00010081"}, {10082, "OSF00010082"}, {12000, "UTF-32LE"},
    {12001, "UTF-32BE"}, {20000, "CP20000"}, {20001, "CP20001"}, {20002, "CP20002"}, {20003, "CP20003"},
    {20004, "CP20004"}, {20005, "CP20005"}, {20105, "CP20105"}, {20106, "CP20106"}, {20107, "CP20107"},
    {20108, "CP20108"}, {20127, "US-ASCII"}, {20261, "T.61"}, {20269, "ISO_6937"}, {20273, "IBM273"},
    {20277, "IBM277"}, {20278, "IBM278"}, {20280, "IBM280"}, {20284, "IBM284"}, {20285, "IBM285"},
    {20290, "IBM290"}, {20297, "IBM297"}, {20420, "IBM420"}, {20423, "IBM423"}, {20424, "IBM424"},
    {20833, "CP20833"}, {20838, "CP20838"}, {20866, "KOI8-R"}, {20871, "IBM871"}, {20880, "IBM880"},
    {20905, "IBM905"}, {20924, "IBM00924"}, {20932, "EUC-JP"}, {20936, "GB2312"}, {20949, "CP20949"},
    {21025, "CP1025"}, {21866, "KOI8-U"}, {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-IR-138"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {29001, "CP29001"}, {38598, "ISO-8859-8:1998"}, {50220, "ISO-2022-JP-2"}, {50221, "ISO-2022-JP-3"},
    {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {50227, "ISO-2022-CN"}, {50229, "ISO-2022-CN"},
    {50930, "CP50930"}, {50931, "CP50931"}, {50933, "CP50933"}, {50935, "CP50935"}, {50936, "CP50936"},
    {50937, "CP50937"}, {50939, "CP50939"}, {51932, "EUC-JP"}, {51936, "EUC-CN"}, {51949, "EUC-KR"},
    {51950, "CP51950"}, {52936, "GB2312"}, {54936, "GB18030"}, {57002, "CP57002"}, {57003, "CP57003"},
    {57004, "CP57004"}, {57005, "CP57005"}, {57006, "CP57006"}, {57007, "CP57007"}, {57008, "CP57008"},
    {57009, "CP57009"}, {57010, "CP57010"}, {57011, "CP57011"}, {65000, "UTF7"}, {65001, "UTF8"},
};
static_assert(std::size(kCodePages) == 151, "code-page table");

// The C library's names for code sets whose table name it spells otherwise, and the wide text in memory.
constexpr CodePageRow kSystemNames[] = {
    {20127, "ANSI_X3.4-1968"}, {932, "SHIFT_JIS"}, {932, "SJIS"}, {949, "UHC"}, {936, "GBK"},
    {65001, "UTF-8"}, {28598, "ISO-8859-8"}, {28591, "LATIN1"}, {20127, "ASCII"}, {12000, "WCHAR_T"},
};

std::string folded(const char* name) {
  std::string out;
  for (const char* p = name; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return out;
}

}  // namespace

std::optional<std::string> codePageToCharsetName(int codePage) {
  const auto it = std::lower_bound(std::begin(kCodePages), std::end(kCodePages), codePage,
                                   [](const CodePageRow& row, int cp) { return row.codePage < cp; });
  if (it == std::end(kCodePages) || it->codePage != codePage) return std::nullopt;
  return std::string(it->name);
}

std::optional<std::string> charsetOfLocaleName(const char* localeName) {
  if (localeName == nullptr) return std::nullopt;
  const std::string text = localeName;
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot + 1 >= text.size()) return std::nullopt;
  std::string set = text.substr(dot + 1);
  const size_t at = set.find('@');
  if (at != std::string::npos && at + 1 < set.size()) set.erase(at);
  return set;
}

std::optional<int> codePageOfCharsetName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string wanted = folded(name.c_str());
  for (const auto& row : kSystemNames)
    if (folded(row.name) == wanted) return row.codePage;
  for (const auto& row : kCodePages)
    if (folded(row.name) == wanted) return row.codePage;
  // "CP1252" and the like name the Windows code page by number.
  if (wanted.rfind("CP", 0) == 0 && wanted.size() > 2 && wanted.size() < 8 &&
      std::all_of(wanted.begin() + 2, wanted.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int number = std::atoi(wanted.c_str() + 2);
    if (codePageToCharsetName(number)) return number;
  }
  return std::nullopt;
}

std::optional<int> systemCodePage() {
  const char* codeSet = nl_langinfo(CODESET);
  if (codeSet == nullptr || *codeSet == '\0') return std::nullopt;
  return codePageOfCharsetName(codeSet);
}

}  // namespace Common
