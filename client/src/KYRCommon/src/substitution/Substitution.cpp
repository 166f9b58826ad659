/*
 * Compiles a pattern and a replacement text into a job, then applies the job to byte buffers in
 * two passes. Compilation reads the option letters first, then the pattern, whose group count the
 * replacement parser needs to resolve and check references. A run first records the offsets of its
 * matches and adds up the exact result size, then allocates once and copies subject pieces,
 * literal blocks and referenced parts into place. Both passes must count the same pieces, or the
 * copy would not fit the buffer.
 */
#include "substitution/Substitution.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kyrtools {

namespace {

// The whole match and 32 groups.
constexpr int kSubMatches = 33;
// Pseudo parts numbered after groups 0 to 32, so that one reference list and one use table serve
// both groups and surrounding text.
constexpr int kBeforeMatch = 33;
constexpr int kAfterMatch = 34;
constexpr int kParts = 35;
constexpr int kGlobal = 1;
constexpr int kTrivial = 2;

// The literal text with its references taken out: "[$1]" gives text "[]", blockStart {0, 1} and
// reference {1}. There is one block more than there are references, even if that block is empty.
struct CompiledReplacement {
  std::string text;
  // Block k is text[blockStart[k], blockStart[k + 1]) (the last runs to the end); reference k stands
  // between block k and block k + 1.
  std::vector<size_t> blockStart{0};
  std::vector<int> reference;
  // How often each part is inserted, so that a run can size its result by multiplication instead
  // of walking the references for each match.
  size_t referenceUse[kParts] = {};
};

// One match: where its sub-matches start in the run's offset table, and how many there are.
struct Match {
  // An index, not a pointer, because the offset table may move in memory while later matches are
  // appended.
  size_t first;
  int count;
};

// False when the sum would pass SIZE_MAX; total then keeps its old value.
bool add(size_t& total, size_t more) {
  if (more > SIZE_MAX - total) return false;
  total += more;
  return true;
}

// Dividing first finds an overflow before the product could wrap; the test for zero keeps that
// division legal.
bool addProduct(size_t& total, size_t length, size_t use) {
  if (use != 0 && length > SIZE_MAX / use) return false;
  return add(total, length * use);
}

}  // namespace

struct SubstitutionJob {
  pcre2_code* pattern = nullptr;
  bool jit = false;
  uint32_t options = 0;
  int flags = 0;
  CompiledReplacement replacement;

  // A job whose pattern failed to compile passes null here, which pcre2_code_free ignores.
  ~SubstitutionJob() { pcre2_code_free(pattern); }
};

namespace {

// g and T steer this code and go into flags; the other known letters become PCRE2 compile options.
void takeOptionLetters(const char* letters, uint32_t& options, int& flags) {
  for (const char* c = letters ? letters : ""; *c != '\0'; ++c) {
    switch (*c) {
      case 'g': flags |= kGlobal; break;
      case 'T': flags |= kTrivial; break;
      case 'i': options |= PCRE2_CASELESS; break;
      case 'm': options |= PCRE2_MULTILINE; break;
      case 's': options |= PCRE2_DOTALL; break;
      case 'x': options |= PCRE2_EXTENDED; break;
      case 'U': options |= PCRE2_UNGREEDY; break;
      default: break;
    }
  }
}

// Ends the current literal block at the present text length, so it must run before any later
// character is appended. Two references in a row leave an empty block between them.
void addReference(CompiledReplacement& compiled, int part) {
  compiled.reference.push_back(part);
  ++compiled.referenceUse[part];
  compiled.blockStart.push_back(compiled.text.size());
}

// Returns 0 or kSubstitutionReferenceOutOfRange.
int compileReplacement(const char* text, bool trivial, int groups, CompiledReplacement& compiled) {
  const size_t length = std::strlen(text);
  if (trivial) {
    // With no references the whole text is block 0, and dollar signs and backslashes reach the
    // result as they are.
    compiled.text.assign(text, length);
    return 0;
  }
  int status = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\\') {
      // Stepping onto the escaped character consumes it, so an escaped dollar does not reach the
      // reference branch below.
      if (++i == length) break;
      switch (text[i]) {
        case 't': compiled.text += '\t'; break;
        case 'n': compiled.text += '\n'; break;
        case 'r': compiled.text += '\r'; break;
        case 'f': compiled.text += '\f'; break;
        case 'a': compiled.text += '\a'; break;
        case 'e': compiled.text += '\x1b'; break;
        case '0': compiled.text += '\0'; break;
        default: compiled.text += text[i]; break;
      }
    } else if (c == '$' && i + 1 < length) {
      const char next = text[i + 1];
      if (next >= '0' && next <= '9') {
        size_t end = i + 1;
        long number = 0;
        for (; end < length && text[end] >= '0' && text[end] <= '9'; ++end) {
          // Digits past the limit are consumed but no longer added, which keeps a long run from
          // overflowing: $99999 stops at 99.
          if (number <= kParts) number = number * 10 + (text[end] - '0');
        }
        // Parsing goes on after this warning. With one group, $9 stays in the list and is skipped
        // when the job runs.
        if (number > groups) status = kSubstitutionReferenceOutOfRange;
        if (number < kParts) addReference(compiled, static_cast<int>(number));
        // The outer loop's increment then lands on the first character after the digits.
        i = end - 1;
      } else if (next == '&' || next == '+' || next == '`' || next == '\'') {
        addReference(compiled, next == '&' ? 0 : next == '+' ? groups : next == '`' ? kBeforeMatch : kAfterMatch);
        ++i;
      } else {
        compiled.text += c;
      }
    } else {
      compiled.text += c;
    }
  }
  return status;
}

}  // namespace

SubstitutionJob* compileSubstitution(const char* pattern, const char* replacement, const char* options, int* status) {
  int ignored = 0;
  int& out = status ? *status : ignored;
  out = 0;
  SubstitutionJob* job = new (std::nothrow) SubstitutionJob;
  if (job == nullptr) {
    out = kSubstitutionOutOfMemory;
    return nullptr;
  }
  takeOptionLetters(options, job->options, job->flags);
  int error = 0;
  PCRE2_SIZE offset = 0;
  job->pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern ? pattern : ""), PCRE2_ZERO_TERMINATED,
                               job->options, &error, &offset, nullptr);
  if (job->pattern == nullptr) {
    delete job;
    out = static_cast<int>(offset);
    return nullptr;
  }
  // Compiling to machine code is the study step; a system without it matches by interpretation.
  const int jit = pcre2_jit_compile(job->pattern, PCRE2_JIT_COMPLETE);
  // Only a shortage of memory is fatal here; after other errors the job goes on without machine
  // code.
  if (jit == PCRE2_ERROR_NOMEMORY) {
    delete job;
    out = kSubstitutionStudyFailed;
    return nullptr;
  }
  job->jit = jit == 0;
  uint32_t groups = 0;
  const int info = pcre2_pattern_info(job->pattern, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (info < 0) {
    delete job;
    out = info;
    return nullptr;
  }
  try {
    out = compileReplacement(replacement ? replacement : "", (job->flags & kTrivial) != 0, static_cast<int>(groups),
                             job->replacement);
  } catch (const std::bad_alloc&) {
    delete job;
    out = kSubstitutionOutOfMemory;
    return nullptr;
  }
  return job;
}

int runSubstitution(const SubstitutionJob* job, const char* subject, size_t length, char** result,
                    size_t* resultLength) {
  if (job == nullptr || job->pattern == nullptr || subject == nullptr || result == nullptr ||
      resultLength == nullptr) {
    return kSubstitutionBadJob;
  }
  *result = nullptr;
  *resultLength = 0;
  const CompiledReplacement& replacement = job->replacement;
  // A match writes into this block, so each run makes its own; that lets runs share one job.
  // DataFree releases it on every return below.
  pcre2_match_data* data = pcre2_match_data_create(kSubMatches, nullptr);
  if (data == nullptr) return kSubstitutionOutOfMemory;
  struct DataFree {
    pcre2_match_data* data;
    ~DataFree() { pcre2_match_data_free(data); }
  } dataFree{data};
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject);

  std::vector<Match> matches;
  std::vector<size_t> offsets;
  // Each match adds its insertions and takes off the bytes it replaces. "(b)" to "[$1]" on "abc"
  // gives 3 + 1 for the group + 2 for the brackets - 1 = 5, the length of "a[b]c".
  size_t size = length;
  try {
    matches.reserve(40);
    size_t start = 0;
    for (;;) {
      const int found = pcre2_match(job->pattern, bytes, length, start, 0, data, nullptr);
      if (found == PCRE2_ERROR_NOMATCH) break;
      if (found < 0) return found;
      // Zero means the pattern has more groups than the vector has pairs; the pairs it does have
      // are filled.
      const int count = found == 0 ? kSubMatches : found;
      const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
      const size_t matchStart = vector[0];
      const size_t matchEnd = vector[1];
      // An empty match found ahead of the search start is found again when the search goes on from it: it
      // is one match, replaced once.
      const bool again = !matches.empty() && offsets[matches.back().first] == matchStart &&
                         offsets[matches.back().first + 1] == matchEnd;
      // "(?=b)" on "ab" matches at 1 from start 0, then at 1 again from start 1; the repeat is
      // dropped and the search moves on to 2.
      if (again) {
        if (start >= length) break;
        ++start;
        continue;
      }
      matches.push_back(Match{offsets.size(), count});
      for (int k = 0; k < count; ++k) {
        // A group that took no part is stored as the empty range 0 to 0, so the copy pass inserts
        // nothing for it.
        const bool took = vector[2 * k] != PCRE2_UNSET;
        offsets.push_back(took ? vector[2 * k] : 0);
        offsets.push_back(took ? vector[2 * k + 1] : 0);
        if (took && !addProduct(size, vector[2 * k + 1] - vector[2 * k], replacement.referenceUse[k])) {
          return kSubstitutionOutOfMemory;
        }
      }
      if (!add(size, replacement.text.size()) ||
          !addProduct(size, matchStart, replacement.referenceUse[kBeforeMatch]) ||
          !addProduct(size, length - matchEnd, replacement.referenceUse[kAfterMatch])) {
        return kSubstitutionOutOfMemory;
      }
      size -= matchEnd - matchStart;
      if ((job->flags & kGlobal) == 0) break;
      // Without the step of one byte an empty match would hold the search in place. "x*" on "ab"
      // matches at 0, 1 and 2, and the length test ends the loop there.
      if (matchEnd == start) {
        if (start >= length) break;
        ++start;
      } else {
        start = matchEnd;
      }
    }
  } catch (const std::bad_alloc&) {
    return kSubstitutionOutOfMemory;
  }

  char* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) return kSubstitutionOutOfMemory;
  char* at = out;
  const auto copy = [&at](const char* from, size_t count) {
    if (count != 0) std::memcpy(at, from, count);
    at += count;
  };
  size_t previousEnd = 0;
  const size_t blocks = replacement.blockStart.size();
  for (const Match& match : matches) {
    const size_t* sub = &offsets[match.first];
    copy(subject + previousEnd, sub[0] - previousEnd);
    for (size_t b = 0; b < blocks; ++b) {
      const size_t blockEnd = b + 1 < blocks ? replacement.blockStart[b + 1] : replacement.text.size();
      copy(replacement.text.data() + replacement.blockStart[b], blockEnd - replacement.blockStart[b]);
      // The last block has no reference after it, so reference[b] would be out of range.
      if (b + 1 == blocks) break;
      const int part = replacement.reference[b];
      if (part == kBeforeMatch) {
        copy(subject, sub[0]);
      } else if (part == kAfterMatch) {
        copy(subject + sub[1], length - sub[1]);
      } else if (part < match.count) {
        // Groups beyond match.count have no entry; reading them would run into the next match's
        // offsets.
        copy(subject + sub[2 * part], sub[2 * part + 1] - sub[2 * part]);
      }
    }
    previousEnd = sub[1];
  }
  // Without a match previousEnd is still 0, and this copies the whole subject.
  copy(subject + previousEnd, length - previousEnd);
  *at = '\0';
  *result = out;
  *resultLength = size;
  return static_cast<int>(matches.size());
}

void freeSubstitution(SubstitutionJob* job) { delete job; }

}  // namespace kyrtools
