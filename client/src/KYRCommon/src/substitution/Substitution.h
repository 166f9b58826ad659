#pragma once

// A regular-expression substitution over PCRE2: a job is compiled once from a pattern, a replacement and
// option letters, then run over byte buffers, each run giving a new buffer with every match (or only the
// first) replaced. Bytes in, bytes out: no character-set conversion.
//
// Option letters (others are ignored): g every match, not only the first; T the replacement is literal;
// i caseless; m multi-line anchors; s "." matches a line feed too; x extended pattern syntax; U ungreedy.
//
// Replacement syntax (without T): \t \n \r \f \a \e \0 stand for their control characters, a backslash
// before anything else makes it literal, a trailing backslash is dropped; $<digits> inserts that group
// ($0 the whole match), $& the whole match, $+ the last group, $` the text before the match, $' the text
// after it; a dollar sign before anything else, or at the end, is literal.
//
// Ownership: the caller frees a job with freeSubstitution and a result buffer with free().
// Thread: a compiled job may be run by several threads at once; compiling and freeing are the owner's.
// Failure: negative status values (below, or PCRE2's own codes passed through); nothing throws.

#include <cstddef>

namespace kyrtools {

constexpr int kSubstitutionOutOfMemory = -10;
constexpr int kSubstitutionStudyFailed = -12;
constexpr int kSubstitutionBadJob = -13;
// A warning: the job is built, and a group that is not there inserts nothing.
constexpr int kSubstitutionReferenceOutOfRange = -14;

struct SubstitutionJob;

// A new job, or null. `status` gets 0, kSubstitutionReferenceOutOfRange (job returned), a negative failure
// (null), or, for a pattern PCRE2 rejects, the offset in the pattern where it stopped (zero or more, null).
// Null texts count as empty.
SubstitutionJob* compileSubstitution(const char* pattern, const char* replacement, const char* options, int* status);

// Runs the job over `length` bytes of `subject`. Returns the number of matches replaced (0: the result is a
// copy of the subject), or a negative status, when `result` is not to be used. The result holds
// `resultLength` bytes and a terminating zero byte; the caller frees it with free().
int runSubstitution(const SubstitutionJob* job, const char* subject, size_t length, char** result,
                    size_t* resultLength);

void freeSubstitution(SubstitutionJob* job);

}  // namespace kyrtools
