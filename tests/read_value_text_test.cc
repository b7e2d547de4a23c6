#include "sender/read_value_text.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct accepted_case {
  std::string text;
  float expected;
};

constexpr float infinity = std::numeric_limits<float>::infinity();

// A float midpoint, 1 + 2^-24, approached from above: in double it is the midpoint itself, which
// then rounds to even (1.0); rounded straight to float it would go up.
const std::string float_midpoint_from_above = "1.00000005960464477539062501";

// 2^60 + 2^36 + 128 is a double midpoint whose even neighbour, 2^60 + 2^36, is a float midpoint
// that rounds down to 2^60. A 1 as the 37th significant digit would push both roundings up.
const std::string digit_past_the_36th = "1152921573326323840." + std::string(17, '0') + "1";

const accepted_case accepted_cases[] = {
    {"1", 1.0f},
    {"-2.5", -2.5f},
    {"+.5", 0.5f},
    {"5.", 5.0f},
    {"1.e5", 100000.0f},
    {"00012", 12.0f},
    {"1E+03", 1000.0f},
    {"1e0000000000005", 100000.0f},
    {"0.e5", 0.0f},
    {"-0", -0.0f},
    {"-000", -0.0f},
    {"-.0", -0.0f},
    {"0e-400", 0.0f},
    {"0e999999999", 0.0f},
    {"0e99999999999999999999", 0.0f},
    {"-0e-99999999999999999999", -0.0f},
    {"1e39", infinity},
    {"-1e39", -infinity},
    {"3.4028235e38", std::numeric_limits<float>::max()},
    {"3.4028236e38", infinity},
    {"1e308", infinity},
    {"1e-45", std::numeric_limits<float>::denorm_min()},
    {"1e-50", 0.0f},
    {"-1e-50", -0.0f},
    {"1e-320", 0.0f},
    {"0.1", 0.1f},
    {"16777217", 16777216.0f},
    {"1." + std::string(40, '0') + "1", 1.0f},
    {float_midpoint_from_above, 1.0f},
    // Just below the midpoint between the largest float and 2^128: double makes it the midpoint,
    // which rounds to even, that is to infinity.
    {"3.40282356779733661637539395458142568447e38", infinity},
    {digit_past_the_36th, 1152921504606846976.0f},
    // Magnitude comes from every digit, kept or dropped.
    {"1" + std::string(300, '0') + "e-300", 1.0f},
    {"12345678901234567890123456789012345678901234567890e-49", 1.2345678901f},
    {"0." + std::string(330, '0') + "1e330", 0.1f},
    {"0." + std::string(300, '0') + "1", 0.0f},
};

void PrintTo(const accepted_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text);
}

class accepted_text : public testing::TestWithParam<accepted_case> {};

TEST_P(accepted_text, yields_the_exact_float) {
  const auto& [text, expected] = GetParam();
  const auto value = read_value_text(text.c_str());
  ASSERT_TRUE(value) << text;
  EXPECT_EQ(bits_of(*value), bits_of(expected)) << text;
}

INSTANTIATE_TEST_SUITE_P(reader, accepted_text, testing::ValuesIn(accepted_cases));

struct rejected_case {
  std::string text;
};

void PrintTo(const rejected_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text);
}

const rejected_case rejected_cases[] = {
    "",
    " 5",
    "5 ",
    "5\n",
    "\t5",
    "1,000",
    "0x10",
    "inf",
    "INF",
    "nan",
    "NaN",
    "infinity",
    "Infinity",
    "--5",
    "+-5",
    ".",
    "+",
    "-",
    "+.",
    "e5",
    ".e5",
    "1e",
    "1e+",
    "1e-",
    "1.2.3",
    "1..2",
    "1e5.5",
    "12abc",
    "1d5",
    "1e309",
    "-1e309",
    "1e99999999999999999999",
    "1e-400",
    "1e-5000",
    "1e-99999999999999999999",
    {"1" + std::string(400, '0')},
    {"0." + std::string(400, '0') + "1"},
    "\x80",
    "1\xff",
    "0.5\xc2\xa0",
};

class rejected_text : public testing::TestWithParam<rejected_case> {};

TEST_P(rejected_text, yields_nothing) {
  EXPECT_EQ(read_value_text(GetParam().text.c_str()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(reader, rejected_text, testing::ValuesIn(rejected_cases));

TEST(reader, reads_megabytes_of_digits) {
  const std::size_t length = 8 << 20;
  EXPECT_EQ(read_value_text(std::string(length, '0').c_str()), 0.0f);
  EXPECT_EQ(read_value_text(std::string(length, '9').c_str()), std::nullopt);
  EXPECT_EQ(
      read_value_text(("0." + std::string(length, '0') + "25e" + std::to_string(length)).c_str()),
      0.25f);
  EXPECT_EQ(read_value_text(("1e" + std::string(length, '0') + "3").c_str()), 1000.0f);
}

}  // namespace
