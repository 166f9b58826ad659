// The reader and the writers checked against an independent JSON implementation: python3's json module.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "json/Reader.h"
#include "json/Writer.h"
#include "testing/LogCapture.h"

namespace {

using Json::Value;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// text, which the reader then rejects because no value starts in it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is flushed and closed on return, so a python process started afterwards finds the
// whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a python3 script (bounded to 60 s) and returns what it printed, with its exit status appended.
std::string runPython(const kyrtest::TempDir& dir, const std::string& script, const std::string& args) {
  const std::string scriptPath = dir.file("check.py");
  writeFile(scriptPath, script);
  // The arguments go to the shell as one text, so `args` can carry several of them, parted by
  // spaces. With standard error folded in, a python traceback ends up in the returned text and so
  // in the failed assertion. When the time limit strikes, timeout itself exits with 124.
  const std::string command = "timeout 60 /usr/bin/python3 " + scriptPath + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose waits for the process and gives its wait status, from which WEXITSTATUS takes the exit
  // code. A script that prints "ok" and ends normally thus returns "ok\nexit 0", the text the
  // tests compare with.
  const int status = pclose(pipe);
  return output + "exit " + std::to_string(WEXITSTATUS(status));
}

// Whether `read` (from text) carries the value of `original` (in memory), with the kinds the reader gives.
::testing::AssertionResult sameValue(const Value& original, const Value& read, const std::string& path = "$") {
  // Puts the path of the differing value in front, such as $.nested[0].a, and both values as
  // compact JSON behind, so that a mismatch deep in a document can be found from the message.
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure() << path << ": " << why << ": " << Json::FastWriter().write(original)
                                         << " vs " << Json::FastWriter().write(read);
  };
  switch (original.type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::stringValue:
      if (read.type() != original.type() || read.asString() != original.asString()) return fail("differs");
      break;
    case Json::byteValue:
    case Json::shortValue:
    case Json::intValue:
    case Json::longValue:
      // Only the value has to match, not the width: the reader picks the smallest kind, so an int
      // holding 5 comes back as a byte. Booleans are ruled out separately so that true cannot pass
      // for 1.
      if (!read.isIntegral() || read.isBool() || read.asLong() != original.asLong()) return fail("differs");
      break;
    case Json::floatValue:
      // The reader makes no floats. The text is read as a double, and narrowing that double has to
      // give exactly the float that was written.
      if (read.type() != Json::doubleValue || read.asFloat() != original.asFloat()) return fail("differs");
      break;
    // The comparison is by ==, so 0.0 and -0.0 count as equal and a lost sign of zero is not
    // noticed here.
    case Json::doubleValue:
      // An integral double may be written without a point and come back as an integer of equal value.
      if (read.type() == Json::doubleValue ? read.asDouble() != original.asDouble()
                                           : !read.isIntegral() || double(read.asLong()) != original.asDouble()) {
        return fail("differs");
      }
      break;
    case Json::arrayValue:
      if (read.type() != Json::arrayValue || read.size() != original.size()) return fail("array differs");
      for (Json::ArrayIndex i = 0; i < original.size(); ++i) {
        auto r = sameValue(original.get(i), read.get(i), path + "[" + std::to_string(i) + "]");
        if (!r) return r;
      }
      break;
    case Json::objectValue:
      // Equal name lists come first, so the loop below can look up the same names on both sides
      // and needs no check for missing or extra members.
      if (read.type() != Json::objectValue || read.getMemberNames() != original.getMemberNames()) {
        return fail("members differ");
      }
      for (const std::string& name : original.getMemberNames()) {
        auto r = sameValue(original.get(name), read.get(name), path + "." + name);
        if (!r) return r;
      }
      break;
  }
  return ::testing::AssertionSuccess();
}

// Builds one document with the edge cases of the writers and the reader: the limits of the integer
// kinds, doubles that need all 17 digits, characters that must be escaped, odd member names, holes
// and empty containers.
Value everyKind() {
  Value v;
  v["byte"] = uint8_t{200};
  v["short"] = int16_t{-32768};
  v["int"] = INT32_MIN;
  v["longMin"] = INT64_MIN;
  v["longMax"] = INT64_MAX;
  v["float"] = 0.1f;
  v["floatBig"] = 3.4028235e38f;
  // Among these are the smallest denormal (5e-324), the largest finite double, and
  // 9007199254740993.0, which is 2^53 + 1 and is already rounded to 9007199254740992 when
  // compiled.
  const double doubles[] = {0.0,  -0.0,    1.5,    0.1,   0.30000000000000004,    1e-300,
                            1e300, 5e-324, 1e15,   1e16,  1.7976931348623157e308, -123456.789,
                            2.5e-7, 1.0 / 3, 100.0, 9007199254740993.0};
  for (Json::ArrayIndex i = 0; i < sizeof doubles / sizeof doubles[0]; ++i) v["doubles"][i] = doubles[i];
  std::string controls;
  // Starts at 1, so the text holds all control characters except NUL.
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  v["controls"] = controls + "\x7f";
  v["escapes"] = "\"quote\" \\back\\ /slash/";
  // Characters of two, three and four UTF-8 bytes. The last one lies beyond U+FFFF, so python's
  // ASCII output turns it into a surrogate pair.
  v["utf8"] = "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80";
  v["with \"odd\" name\t"] = true;
  v["\xc3\xa4name"] = false;
  v["nothing"] = Value();
  // Only index 3 is set. The holes before it have to be written as null, or "three" would move to
  // the front when read.
  v["sparse"][3] = "three";
  v["empties"][0] = Value(Json::arrayValue);
  v["empties"][1] = Value(Json::objectValue);
  v["nested"][0]["a"][0]["b"] = "deep";
  for (int i = 0; i < 30; ++i) v["long list"][i] = i * 1.25;
  return v;
}

const char* const loadAndDump = R"(
import json, sys
fast = json.load(open(sys.argv[1], encoding='utf-8'))
styled = json.load(open(sys.argv[2], encoding='utf-8'))
if fast != styled:
    print('compact and indented documents differ')
    sys.exit(1)
with open(sys.argv[3], 'w', encoding='ascii') as out:
    json.dump(fast, out, ensure_ascii=True, indent=1)
print('ok')
)";

TEST(JsonInteropTest, WrittenDocumentsParseInPython) {
  kyrtest::TempDir dir;
  const Value original = everyKind();
  writeFile(dir.file("fast.json"), Json::FastWriter().write(original));
  writeFile(dir.file("styled.json"), Json::StyledWriter().write(original));
  const std::string output = runPython(
      dir, loadAndDump, dir.file("fast.json") + " " + dir.file("styled.json") + " " + dir.file("python.json"));
  // Fatal on failure, because python.json exists only when the script got to its end.
  ASSERT_EQ("ok\nexit 0", output);
  // What python read and wrote again (\u escapes, its own number forms) reads back to the same values.
  Json::Reader reader;
  Value back;
  ASSERT_TRUE(reader.parse(readFile(dir.file("python.json")), back));
  EXPECT_TRUE(sameValue(original, back));
}

// Called twice on the same folder: "make" writes the documents, "check" compares them with the
// rewritten ones. The fixed seed makes failures repeatable. Random bit patterns that are NaN or
// infinite are drawn again, since JSON has no form for them, and from depth 5 on only scalars are
// made, which ends the recursion. Escaping alternates with i % 2 and indentation with i % 3, so
// six documents in a row cover all combinations.
const char* const randomDocuments = R"(
import json, random, struct, sys
mode, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(4711)
alphabet = [chr(c) for c in range(1, 0x80)] + ['\u00e4', '\u00e9', '\u20ac', '\u4e2d', '\uffff', '\U0001f600', '\U0010ffff']
def text():
    return ''.join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
def number():
    kind = rng.randint(0, 5)
    if kind == 0: return rng.randint(-300, 300)
    if kind == 1: return rng.randint(-2**31, 2**31 - 1)
    if kind == 2: return rng.randint(-2**63, 2**63 - 1)
    if kind == 3: return rng.uniform(-1e6, 1e6)
    if kind == 4: return rng.choice([0.1, 0.5, 1e-300, 1e300, 5e-324, 1.7976931348623157e308, -0.0, 1e15, 2.0**53 + 2])
    while True:
        d = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
        if d == d and abs(d) != float('inf'): return d
def value(depth):
    kind = rng.randint(0, 7 if depth < 5 else 4)
    if kind == 0: return None
    if kind == 1: return rng.choice([True, False])
    if kind == 2: return text()
    if kind in (3, 4): return number()
    if kind in (5, 6): return [value(depth + 1) for _ in range(rng.randint(0, 6))]
    return {text(): value(depth + 1) for _ in range(rng.randint(0, 6))}
if mode == 'make':
    for i in range(count):
        doc = value(0) if i % 4 else [value(1)]
        with open('%s/in%03d.json' % (folder, i), 'w', encoding='utf-8') as out:
            json.dump(doc, out, ensure_ascii=(i % 2 == 0), indent=(None if i % 3 else 2))
    print('ok')
else:
    for i in range(count):
        a = json.load(open('%s/in%03d.json' % (folder, i), encoding='utf-8'))
        for name in ('fast', 'styled'):
            b = json.load(open('%s/%s%03d.json' % (folder, name, i), encoding='utf-8'))
            if a != b:
                print('document %d (%s) differs' % (i, name))
                sys.exit(1)
    print('ok')
)";

// The comparison is left to python, where 5 == 5.0, so a whole double written without a point
// still counts as equal. Roots may be scalars here: only documents with i % 4 == 0 are sure to be
// arrays.
TEST(JsonInteropTest, RandomPythonDocumentsReadBackToTheSameValues) {
  kyrtest::TempDir dir;
  const int count = 300;
  ASSERT_EQ("ok\nexit 0", runPython(dir, randomDocuments, "make " + dir.path() + " " + std::to_string(count)));
  for (int i = 0; i < count; ++i) {
    char name[16];
    // Must give the same names as the script's %03d, for example in007.json, fast007.json and
    // styled007.json.
    std::snprintf(name, sizeof name, "%03d.json", i);
    Json::Reader reader;
    Value document;
    ASSERT_TRUE(reader.parse(readFile(dir.file(std::string("in") + name)), document)) << name;
    writeFile(dir.file(std::string("fast") + name), Json::FastWriter().write(document));
    writeFile(dir.file(std::string("styled") + name), Json::StyledWriter().write(document));
  }
  EXPECT_EQ("ok\nexit 0", runPython(dir, randomDocuments, "check " + dir.path() + " " + std::to_string(count)));
}

}  // namespace
