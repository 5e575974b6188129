/*
 * Checks how errors keep their message, kind and causes when they are formatted into one another,
 * and in which order a search by kind visits them. Two tables drive the parameterized suites: one
 * compares the outer error with its direct causes, the other compares the result of Find with an
 * expected message. The separate tests follow a timeout through several layers and through the
 * second cause of an error.
 */
#include "kernel/common/errors/error.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// The error is built while the table is set up, and the temporaries passed to Errorf are gone when
// the test body reads it. Reading the causes then relies on Errorf having copied them.
struct FormatCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits or underscores.
  const char* name;
  Error made;
  std::string message;
  ErrorKind kind;
  std::vector<std::string> causes;  // messages of the direct causes, in order
};

class FormattedErrors : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormattedErrors, KeepMessageKindAndCauses) {
  const auto& c = GetParam();
  EXPECT_EQ(c.made.Message(), c.message);
  EXPECT_EQ(c.made.Kind(), c.kind);
  std::vector<std::string> causes;
  // Lists one level only: "outer: inner: EOF" yields "inner: EOF" here, and the EOF below it does
  // not appear.
  for (const auto& e : c.made.Causes()) causes.push_back(e->Message());
  EXPECT_EQ(causes, c.causes);
}

// Two levels: the operation error wraps the plain timeout and inherits kTimeout from it.
Error ReadTimeout() { return OpError("read", "tcp", "1.2.3.4:80", ErrTimeout()); }

// Arguments that are not errors leave no cause: in "try {} of {}: {}" the number 2 and "host"
// become null pointers that Formatted skips, so the canceled error is the first cause and sets the
// kind.
INSTANTIATE_TEST_SUITE_P(
    Chains, FormattedErrors,
    ::testing::Values(FormatCase{"PlainText", Errorf("no {} here", "cause"), "no cause here", ErrorKind::kOther, {}},
                      FormatCase{"TimeoutThroughErrorf",
                                 Errorf("dial: {}", ErrTimeout()),
                                 "dial: i/o timeout",
                                 ErrorKind::kTimeout,
                                 {"i/o timeout"}},
                      FormatCase{"TimeoutThroughFailf",
                                 Failf("handshake: {}", ReadTimeout()).error(),
                                 "handshake: read tcp 1.2.3.4:80: i/o timeout",
                                 ErrorKind::kTimeout,
                                 {"read tcp 1.2.3.4:80: i/o timeout"}},
                      FormatCase{"TwoCausesFirstKindWins",
                                 Errorf("{}, first error: {}", ErrEOF(), ErrClosedPipe()),
                                 "EOF, first error: io: read/write on closed pipe",
                                 ErrorKind::kEof,
                                 {"EOF", "io: read/write on closed pipe"}},
                      FormatCase{"OtherArgumentsAroundAnError",
                                 Errorf("try {} of {}: {}", 2, "host", ErrCanceled()),
                                 "try 2 of host: context canceled",
                                 ErrorKind::kCanceled,
                                 {"context canceled"}},
                      FormatCase{"ErrorfOfErrorfNests",
                                 Errorf("outer: {}", Errorf("inner: {}", ErrEOF())),
                                 "outer: inner: EOF",
                                 ErrorKind::kEof,
                                 {"inner: EOF"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Error, WrappedTimeoutStaysATimeoutThroughEveryLayer) {
  const Error inner = ReadTimeout();
  // Here inner is a named object rather than a temporary. The chain becomes relay, copy, read,
  // timeout, and each step takes its kind from the one below.
  Error e = Errorf("relay: {}", Failf("copy: {}", inner).error());
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_TRUE(e.Is(ErrorKind::kTimeout));
  EXPECT_FALSE(e.Is(ErrorKind::kEof));
  EXPECT_EQ(e.Message(), "relay: copy: read tcp 1.2.3.4:80: i/o timeout");
}

TEST(Error, BothErrorsOfFirstErrorChainStayReachable) {
  Error e = Errorf("{}, first error: {}", ErrEOF(), Errorf("dial: {}", ErrDeadlineExceeded()));
  EXPECT_TRUE(e.Is(ErrorKind::kEof));
  EXPECT_TRUE(e.Is(ErrorKind::kDeadlineExceeded));
  // The outer kind is kEof, yet this holds because the search also enters the second cause.
  EXPECT_TRUE(e.IsTimeout());
  const Error* hit = e.Find(ErrorKind::kDeadlineExceeded);
  ASSERT_NE(hit, nullptr);
  // The "dial: ..." error around it has the same kind, so the text shows that the deeper one is
  // returned.
  EXPECT_EQ(hit->Message(), "context deadline exceeded");
}

struct FindCase {
  const char* name;
  Error chain;
  ErrorKind kind;
  const char* found;  // message of the error Find returns; nullptr for none
};

class FindOrder : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindOrder, ReturnsTheInnermostMatch) {
  const auto& c = GetParam();
  const Error* hit = c.chain.Find(c.kind);
  if (!c.found) {
    EXPECT_EQ(hit, nullptr);
    // Ends the case here, as there is no error to read.
    return;
  }
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Message(), c.found);
  // With equal texts at two levels the message alone would not tell much, so the kind is compared
  // too.
  EXPECT_EQ(hit->Kind(), c.kind);
}

// In the "top" case the first cause gives the outer error kClosed. A search for kEof finds nothing
// in "left", enters "right" and returns "deep" before testing "right" itself. With two matching
// branches, "inner" comes before both its wrapper and "second".
INSTANTIATE_TEST_SUITE_P(
    Chains, FindOrder,
    ::testing::Values(FindCase{"SelfOnly", ErrTimeout(), ErrorKind::kTimeout, "i/o timeout"},
                      FindCase{"ThreeLevelsSameKind",
                               Error::Wrap("c: b: a", ErrorKind::kTimeout,
                                           Error::Wrap("b: a", ErrorKind::kTimeout, Error("a", ErrorKind::kTimeout))),
                               ErrorKind::kTimeout, "a"},
                      FindCase{"InnerOfTheMatchingBranch",
                               Error::Wrap("top", std::vector<Error>{Error("left", ErrorKind::kClosed),
                                                                     Error::Wrap("right", ErrorKind::kEof,
                                                                                 Error("deep", ErrorKind::kEof))}),
                               ErrorKind::kEof, "deep"},
                      FindCase{"FirstBranchBeforeSecond",
                               Errorf("{}, first error: {}", Errorf("x: {}", Error("inner", ErrorKind::kEof)),
                                      Error("second", ErrorKind::kEof)),
                               ErrorKind::kEof, "inner"},
                      FindCase{"OuterWhenNothingInsideMatches",
                               Error::Wrap("closing: EOF", ErrorKind::kClosed, ErrEOF()), ErrorKind::kClosed,
                               "closing: EOF"},
                      FindCase{"NoMatch", Errorf("dial: {}", ErrEOF()), ErrorKind::kTimeout, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk
