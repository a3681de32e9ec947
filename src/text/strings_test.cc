#include "text/strings.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace launcher::text {
namespace {

TEST(ParseDigitRunTest, FirstProblemWhileScanningDecides) {
  struct Case {
    const char* in;
    DigitRun want;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", DigitRun::kOk, 0},
      {"007", DigitRun::kOk, 7},
      {"18446744073709551615", DigitRun::kOk, UINT64_MAX},
      {"18446744073709551616", DigitRun::kOverflow, 0},
      {"99999999999999999999x", DigitRun::kOverflow, 0},
      {"12x99999999999999999999", DigitRun::kSyntax, 0},
      {"", DigitRun::kSyntax, 0},
      {"+1", DigitRun::kSyntax, 0},
      {"-1", DigitRun::kSyntax, 0},
      {" 1", DigitRun::kSyntax, 0},
      {"1 ", DigitRun::kSyntax, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 12345;
    EXPECT_EQ(ParseDigitRun(c.in, &v), c.want) << c.in;
    if (c.want == DigitRun::kOk) EXPECT_EQ(v, c.value) << c.in;
    else EXPECT_EQ(v, 12345u) << "left unchanged on failure: " << c.in;
  }
}

TEST(ParseDecimalTest, BoundedByTheType) {
  uint16_t small = 0;
  EXPECT_TRUE(ParseDecimal("65535", &small));
  EXPECT_EQ(small, 65535);
  EXPECT_FALSE(ParseDecimal("65536", &small));
  int pid = 0;
  EXPECT_TRUE(ParseDecimal("2147483647", &pid));
  EXPECT_FALSE(ParseDecimal("2147483648", &pid));
  EXPECT_FALSE(ParseDecimal("-1", &pid));
}

TEST(ParseHexTest, EitherCaseUpToSixteenDigits) {
  uint64_t v = 0;
  EXPECT_TRUE(ParseHex("1F90", &v));
  EXPECT_EQ(v, 8080u);
  EXPECT_TRUE(ParseHex("ffffffffffffffff", &v));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_FALSE(ParseHex("10000000000000000", &v));
  EXPECT_FALSE(ParseHex("", &v));
  EXPECT_FALSE(ParseHex("0x1", &v));
}

TEST(FieldsTest, RunsOfBlanksAndTabsSeparate) {
  EXPECT_EQ(Fields("  1: FLOCK\tADVISORY  WRITE 42 "),
            (std::vector<std::string_view>{"1:", "FLOCK", "ADVISORY", "WRITE", "42"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(AppendHexEscapeTest, LowerCaseTwoDigits) {
  std::string out = "a";
  AppendHexEscape(&out, 0x00);
  AppendHexEscape(&out, 0x9b);
  AppendHexEscape(&out, 0xff);
  EXPECT_EQ(out, "a\\x00\\x9b\\xff");
}

TEST(NullTerminatedTest, PointsAtEachStringThenNull) {
  const std::vector<std::string> args = {"java", "", "-version"};
  std::vector<char*> argv = NullTerminated(args);
  ASSERT_EQ(argv.size(), 4u);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(argv[i], args[i].c_str());
  EXPECT_EQ(argv[3], nullptr);
  EXPECT_EQ(NullTerminated({}), std::vector<char*>{nullptr});
}

}  // namespace
}  // namespace launcher::text
