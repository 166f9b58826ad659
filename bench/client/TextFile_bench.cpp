// Reading and writing a 100 MB text file (lines of about 80 characters, mostly ASCII with some accented
// letters and euro signs) through the encoding-aware text files, beside iconv converting the same bytes in
// the same run: reading UTF-8 into wide text (readLine), and writing wide text as UTF-8 with line-end
// translation (writeString), against `iconv -f UTF-8 -t WCHAR_T` and `iconv -f WCHAR_T -t UTF-8`.
//
// Counters: bytes_per_second, over the UTF-8 file's size for every benchmark.

#include <benchmark/benchmark.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "ToolRun.h"
#include "testing/TempDir.h"
#include "text/TextFile.h"

namespace {

constexpr size_t kFileBytes = size_t{100} << 20;

struct Files {
  kyrtest::TempDir dir{"kyr-textfile-bench"};
  std::string utf8 = dir.file("text.utf8");
  std::string wide = dir.file("text.wide");  // the same text as wchar_t, LF line ends, for iconv's writing side
  std::vector<std::wstring> lines;
  size_t bytes = 0;
};

void write(Files& f) {
    std::setlocale(LC_ALL, "C.UTF-8");
    uint64_t state = 88172645463325252ull;
    std::wstring text;
    std::wstring line;
    std::string utf8;
    while (f.bytes < kFileBytes) {
      line.clear();
      while (line.size() < 78) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const unsigned pick = static_cast<unsigned>(state % 64);
        line += pick == 0 ? L'\u00e9' : pick == 1 ? L'\u20ac' : pick < 10 ? L' ' : static_cast<wchar_t>(L'a' + pick % 26);
      }
      f.lines.push_back(line);
      utf8 = KYRCommon::wideStringToUtf8(line) + "\r\n";
      f.bytes += utf8.size();
    }
    std::ofstream out(f.utf8, std::ios::binary);
    std::ofstream wide(f.wide, std::ios::binary);
    for (const std::wstring& l : f.lines) {
      const std::string bytes = KYRCommon::wideStringToUtf8(l) + "\r\n";
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      const std::wstring withEnd = l + L"\n";
      wide.write(reinterpret_cast<const char*>(withEnd.data()),
                 static_cast<std::streamsize>(withEnd.size() * sizeof(wchar_t)));
    }
}

const Files& files() {
  static Files made;
  static const bool written = (write(made), true);
  (void)written;
  return made;
}

void BM_TextInputFileReadLine(benchmark::State& state) {
  const std::wstring path = KYRCommon::utf8StringToWide(files().utf8);
  std::vector<wchar_t> buffer(512);
  for (auto _ : state) {
    ucsIO::TextInputFile file;
    if (!file.open(path, 0, L"UTF-8")) state.SkipWithError("open");
    size_t characters = 0;
    while (size_t n = file.readLine(buffer.data(), buffer.size())) characters += n;
    benchmark::DoNotOptimize(characters);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().bytes));
}
BENCHMARK(BM_TextInputFileReadLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IconvUtf8ToWide(benchmark::State& state) {
  for (auto _ : state) kyrbench::runTool({"/usr/bin/iconv", "-f", "UTF-8", "-t", "WCHAR_T", files().utf8});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().bytes));
}
BENCHMARK(BM_IconvUtf8ToWide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TextOutputFileWriteString(benchmark::State& state) {
  const std::string target = files().dir.file("written.utf8");
  const std::wstring path = KYRCommon::utf8StringToWide(target);
  for (auto _ : state) {
    ucsIO::TextOutputFile file;
    if (!file.open(path, ucsIO::TextOutputFile::NoByteOrderMark, L"UTF-8")) state.SkipWithError("open");
    for (const std::wstring& line : files().lines) file.writeString(line.c_str(), true, line.size());
    file.close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().bytes));
}
BENCHMARK(BM_TextOutputFileWriteString)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IconvWideToUtf8(benchmark::State& state) {
  const std::string target = files().dir.file("iconv.utf8");
  for (auto _ : state) kyrbench::runTool({"/usr/bin/iconv", "-f", "WCHAR_T", "-t", "UTF-8", files().wide}, target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().bytes));
}
BENCHMARK(BM_IconvWideToUtf8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
