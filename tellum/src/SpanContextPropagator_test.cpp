/*
 * Checks that the propagator writes the active span's context as a 55-character identifier and
 * reads such text back, against strings and rules stated here rather than taken from it. Tests
 * make spans or identifiers active through scopes and tokens, whose lifetimes bound what is
 * active. Accepted and rejected texts come from tables and from random mutation. Rejected text
 * falls back to the active span, so each expectation on reading depends on what is active at that
 * point. The last tests cover tokens detached twice, out of order and on another thread.
 */
#include "tellum/SpanContextPropagator.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "TestPipeline.h"
#include "opentelemetry/trace/Provider.h"

namespace tellum {
namespace {

using testing::kNoParent;
using testing::parentIdOf;
using testing::spanIdOf;
using testing::traceIdOf;

const std::string kTraceId = "0af7651916cd43dd8448eb211c80319c";
const std::string kSpanId = "b7ad6b7169203331";
const std::string kIdentifier = "00-" + kTraceId + "-" + kSpanId + "-01";

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Formats the expected identifier without the propagator's own writer, so a mistake there cannot
// cancel itself out. The buffer holds two hex digits and the terminating NUL.
std::string identifierOf(const SpanContext& c) {
  char flags[3];
  std::snprintf(flags, sizeof flags, "%02x", c.traceFlags);
  return "00-" + traceIdOf(c) + "-" + spanIdOf(c) + "-" + flags;
}

class SpanContextPropagatorTest : public ::testing::Test {
protected:
  testing::TestPipeline pipeline;
};

TEST_F(SpanContextPropagatorTest, NoValidActiveSpanWritesNothing) {
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), "");

  // A span is active from here on, but the test relies on the global provider's tracer giving it
  // an invalid context, so there is still nothing to write.
  auto noop = std::make_shared<Tracer>(opentelemetry::trace::Provider::GetTracerProvider()->GetTracer("noop"));
  std::shared_ptr<ISpan> span = noop->StartSpan("noop", {}, kNoParent);
  auto scope = ITracer::WithActiveSpan(span);
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), "");
}

TEST_F(SpanContextPropagatorTest, ActiveSpanWritesLowerCaseIdentifierThatReadsBack) {
  std::shared_ptr<ISpan> span = pipeline.tracer->StartSpan("local", {}, kNoParent);
  auto scope = ITracer::WithActiveSpan(span);
  const std::string identifier = SpanContextPropagator::getCurrentSpanContextIdentifier();
  EXPECT_TRUE(std::regex_match(identifier, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"))) << identifier;
  EXPECT_EQ(identifier, identifierOf(span->GetContext()));

  // Reading marks the context remote even when the identifier was written in this process, so that
  // flag is the one expected difference.
  SpanContext expected = span->GetContext();
  expected.isRemote = true;
  EXPECT_EQ(SpanContextPropagator::setSpanContextFromIdentifier(identifier), expected);
}

struct Accepted {
  const char* what;
  std::string text;
  // What the writer gives once the text is activated. It differs from the text where that has
  // upper case or another version, because the writer emits version 00 and lower-case digits.
  std::string writtenBack;
  uint8_t flags;
};

TEST_F(SpanContextPropagatorTest, AcceptedIdentifiers) {
  const std::string body = kTraceId + "-" + kSpanId;
  const std::vector<Accepted> table = {
      {"canonical", kIdentifier, kIdentifier, 0x01},
      {"upper case read, lower case written", upper(kIdentifier), kIdentifier, 0x01},
      {"later version written as 00", "01-" + body + "-01", kIdentifier, 0x01},
      {"version fe", "fe-" + body + "-01", kIdentifier, 0x01},
      {"no flags", "00-" + body + "-00", "00-" + body + "-00", 0x00},
      {"all flags", "00-" + body + "-ff", "00-" + body + "-ff", 0xff},
      {"upper case flags", "00-" + body + "-FF", "00-" + body + "-ff", 0xff},
  };
  for (const Accepted& row : table) {
    SCOPED_TRACE(row.what);
    const SpanContext read = SpanContextPropagator::setSpanContextFromIdentifier(row.text);
    EXPECT_EQ(traceIdOf(read), kTraceId);
    EXPECT_EQ(spanIdOf(read), kSpanId);
    EXPECT_EQ(read.traceFlags, row.flags);
    EXPECT_TRUE(read.isRemote);

    auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(row.text);
    ASSERT_TRUE(token);
    EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), row.writtenBack);
    EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), read);
    // Ends the attachment before the next row, which must start with nothing active.
    token.reset();
    EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), "");
  }
}

// Texts the parser must refuse, most of them one change away from a valid identifier. Several keep
// the full 55 characters, so they pass the length check and reach a later one: the leading space,
// for example, shifts a digit to index 2, where a dash is required.
std::vector<std::pair<const char*, std::string>> rejected() {
  const std::string body = kTraceId + "-" + kSpanId;
  std::string dashForDigit = kIdentifier;
  dashForDigit[10] = '-';
  std::string movedSeparator = kIdentifier;
  // Moves the dash from index 35 to 36 and the span id's first digit 'b' into its place; length
  // and character set stay valid, so only the separator position is wrong.
  std::swap(movedSeparator[35], movedSeparator[36]);
  std::string notHex = kIdentifier;
  notHex[20] = 'g';
  std::string nul = kIdentifier;
  // The string keeps its size of 55, so the NUL has to be refused as a non-digit inside the span
  // id.
  nul[40] = '\0';
  return {
      {"empty", ""},
      {"54 characters", kIdentifier.substr(0, 54)},
      {"trailing line break", kIdentifier + "\n"},
      {"trailing space", kIdentifier + " "},
      {"leading space", " " + kIdentifier.substr(0, 54)},
      {"dash in place of a digit", dashForDigit},
      {"misplaced separator", movedSeparator},
      {"underscore separators", "00_" + kTraceId + "_" + kSpanId + "_01"},
      {"not a hex digit", notHex},
      {"embedded NUL", nul},
      {"version ff", "ff-" + body + "-01"},
      {"version FF", "FF-" + body + "-01"},
      {"zero trace id", "00-" + std::string(32, '0') + "-" + kSpanId + "-01"},
      {"zero span id", "00-" + kTraceId + "-" + std::string(16, '0') + "-01"},
      {"signed flags", "00-" + body + "-+1"},
  };
}

TEST_F(SpanContextPropagatorTest, RejectedTextWithNothingActiveGivesTheInvalidContext) {
  for (const auto& [what, text] : rejected()) {
    SCOPED_TRACE(what);
    EXPECT_EQ(SpanContextPropagator::setSpanContextFromIdentifier(text), SpanContext());
    auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(text);
    // Even refused text yields a token: the unchanged current context is attached again, so
    // callers need no null check.
    ASSERT_TRUE(token);
    EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), "");
  }
}

TEST_F(SpanContextPropagatorTest, RejectedTextFallsBackToTheActiveSpan) {
  std::shared_ptr<ISpan> span = pipeline.tracer->StartSpan("local", {}, kNoParent);
  auto scope = ITracer::WithActiveSpan(span);
  const std::string active = SpanContextPropagator::getCurrentSpanContextIdentifier();
  for (const auto& [what, text] : rejected()) {
    SCOPED_TRACE(what);
    // The fallback is the local span's own context, which is not marked remote.
    EXPECT_EQ(SpanContextPropagator::setSpanContextFromIdentifier(text), span->GetContext());
    {
      // The inner block destroys the token before the last check, which shows that ending this
      // redundant attachment leaves the span's own in place.
      auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(text);
      EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), active);
    }
    EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), active);
  }
}

// Identifiers arrive from peers: mutated texts are checked against an independent statement of the rules.
TEST_F(SpanContextPropagatorTest, MutatedTextsAreAcceptedExactlyByTheRules) {
  const std::regex layout("[0-9a-fA-F]{2}-[0-9a-fA-F]{32}-[0-9a-fA-F]{16}-[0-9a-fA-F]{2}");
  // Consulted only for texts that already match the layout, so positions are fixed: the first
  // alternative finds a zero trace id after the version, the second skips 36 characters to find a
  // zero span id.
  const std::regex zeroId("..-0{32}-.*|.{36}0{16}-..");
  static const char kAlphabet[] = "0123456789abcdefABCDEFgG- \n\t\x7f\xff";
  const std::string alphabet(kAlphabet, sizeof kAlphabet);  // with the terminating NUL as a character
  // Starting points one edit away from a version "ff" or an all-zero id.
  const std::string starts[] = {kIdentifier, "fe-" + kTraceId + "-" + kSpanId + "-01",
                                "00-" + std::string(31, '0') + "1-" + kSpanId + "-00",
                                "00-" + kTraceId + "-" + std::string(15, '0') + "F-ff"};
  // The fixed seed makes the generator repeat the same sequence, so a failing text turns up again
  // on the next run.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string text = starts[round % 4];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, which lets an insertion append. The other edits have no
      // character there and skip, so a round can leave its text unchanged and still valid.
      const size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          if (at < text.size()) {
            text[at] = c;
          }
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 2:
          if (at < text.size()) {
            text.erase(at, 1);
          }
          break;
        default:
          if (at < text.size()) {
            text[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
          }
          break;
      }
    }
    // Covers each case mix of the version. Replacing index 1 of the "fe-" start with 'F' gives
    // "fF", which fits the layout but decodes to 0xff and must be refused.
    const bool versionFF = text.size() >= 2 && std::tolower(static_cast<unsigned char>(text[0])) == 'f' &&
                           std::tolower(static_cast<unsigned char>(text[1])) == 'f';
    const bool expected = std::regex_match(text, layout) && !versionFF && !std::regex_match(text, zeroId);
    // Validity stands for acceptance only because nothing is active here; with an active span,
    // refused text would return that span's valid context.
    const bool accepted = SpanContextPropagator::setSpanContextFromIdentifier(text).IsValid();
    ASSERT_EQ(accepted, expected) << "text: '" << text << "'";
  }
}

TEST_F(SpanContextPropagatorTest, EmptyTextReadsTheActivatedRemoteContext) {
  auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(kIdentifier);
  // Empty text is refused, so this returns the active context, with the remote mark that
  // activation gave it.
  const SpanContext read = SpanContextPropagator::setSpanContextFromIdentifier("");
  EXPECT_EQ(traceIdOf(read), kTraceId);
  EXPECT_TRUE(read.isRemote);
}

TEST_F(SpanContextPropagatorTest, ReadingLeavesTheThreadsContextAlone) {
  std::shared_ptr<ISpan> span = pipeline.tracer->StartSpan("local", {}, kNoParent);
  auto scope = ITracer::WithActiveSpan(span);
  SpanContextPropagator::setSpanContextFromIdentifier(kIdentifier);
  EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), span->GetContext());
}

TEST_F(SpanContextPropagatorTest, ActivatedIdentifierParentsNewSpans) {
  for (const char* flags : {"01", "00"}) {
    SCOPED_TRACE(flags);
    const std::string identifier = "00-" + kTraceId + "-" + kSpanId + "-" + flags;
    auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(identifier);
    EXPECT_FALSE(ISpan::getActiveSpan()->GetContext() == SpanContext());
    EXPECT_TRUE(ISpan::getActiveSpan()->GetContext().isRemote);

    // The parent is left at its default instead of kNoParent, so the new span takes the active
    // remote context as its parent.
    StartSpanOptions server;
    server.kind = 1;
    auto child = pipeline.tracer->StartSpan("served", {}, server);
    EXPECT_EQ(traceIdOf(child->GetContext()), kTraceId);
    EXPECT_EQ(child->GetContext().traceFlags, 1) << "every span is sampled, whatever the caller's flags";
    EXPECT_FALSE(child->GetContext().isRemote);
    child->End();
    token->detach();

    // The second pass also expects exactly one span, so this relies on ended() not returning the
    // first pass's span again.
    auto spans = pipeline.ended();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(traceIdOf(*spans[0]), kTraceId);
    EXPECT_EQ(parentIdOf(*spans[0]), kSpanId);
    EXPECT_EQ(spans[0]->GetSpanKind(), opentelemetry::trace::SpanKind::kServer);
  }
}

TEST_F(SpanContextPropagatorTest, TokenEndsItsAttachmentOnce) {
  std::shared_ptr<ISpan> before = pipeline.tracer->StartSpan("before", {}, kNoParent);
  auto beforeScope = ITracer::WithActiveSpan(before);
  const std::string local = SpanContextPropagator::getCurrentSpanContextIdentifier();

  auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(kIdentifier);
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), kIdentifier);
  token->detach();
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), local);

  // A later attachment must survive the second detach and the destruction of the detached token.
  auto other = SpanContextPropagator::activateRemoteContextFromIdentifier(upper(kIdentifier));
  token->detach();
  token.reset();
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), kIdentifier);
  other.reset();
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), local);
}

TEST_F(SpanContextPropagatorTest, TokenDetachTakesLaterActivationsWithIt) {
  auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(kIdentifier);
  std::shared_ptr<ISpan> inner = pipeline.tracer->StartSpan("inner", {}, kNoParent);
  auto innerScope = ITracer::WithActiveSpan(inner);
  // Refused text attaches the current context once more, so the inner span stays active under a
  // third attachment.
  auto again = SpanContextPropagator::activateRemoteContextFromIdentifier("not an identifier");
  EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), inner->GetContext());

  // Detaching the oldest attachment also removes the two stacked above it, so nothing is left
  // active although both newer holders still exist.
  token.reset();
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), "");
  // Their attachments are already gone, so ending them must change nothing.
  again.reset();
  innerScope.reset();
  EXPECT_EQ(SpanContextPropagator::getCurrentSpanContextIdentifier(), "");
}

// The activating thread keeps the attachment for good, so the test activates on a thread of its own.
TEST_F(SpanContextPropagatorTest, TokenDestroyedOnAnotherThreadLeavesTheActivation) {
  std::string seenThere;
  std::string keptHere;
  std::thread([&] {
    auto token = SpanContextPropagator::activateRemoteContextFromIdentifier(kIdentifier);
    // The active context is kept per thread, so this thread starts with none and finds no
    // attachment to end, either on detach or on destruction. Joining it completes both before the
    // outer thread looks at its own context.
    std::thread([&seenThere, moved = std::move(token)]() mutable {
      seenThere = SpanContextPropagator::getCurrentSpanContextIdentifier();
      moved->detach();
      moved.reset();
    }).join();
    keptHere = SpanContextPropagator::getCurrentSpanContextIdentifier();
  }).join();
  EXPECT_EQ(seenThere, "");
  EXPECT_EQ(keptHere, kIdentifier);
}

}  // namespace
}  // namespace tellum
