// The hexadecimal text of bytes and the fingerprints' hash.
#include "kuvo/hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// Each byte becomes two lower-case digits, high half first: 0x0f gives "0f" and 0xf0 gives "f0",
// so 6 bytes give 12 digits and no bytes give an empty string.
TEST(LowerHex, TwoDigitsAByteHighHalfFirst) {
  EXPECT_EQ(kuvo::lower_hex({}), "");
  const std::array<std::uint8_t, 6> bytes{0x00, 0x0f, 0xf0, 0x5a, 0xa5, 0xff};
  EXPECT_EQ(kuvo::lower_hex(bytes), "000ff05aa5ff");
}

TEST(Fnv1a64, KnownValues) {
  // The empty input hashes to the starting value, which the last check XORs with one byte and
  // multiplies by 0x100000001b3.
  EXPECT_EQ(kuvo::fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(kuvo::fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(kuvo::fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  // Bytes above 0x7f count as unsigned values.
  EXPECT_EQ(kuvo::fnv1a_64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

// Always 16 digits: 0 gives sixteen zeros and the leading zero of 0x0123456789abcdef is kept.
TEST(Fnv1a64, DigitsAreSixteenLowerCaseZeroPadded) {
  EXPECT_EQ(kuvo::hash_digits(0), "0000000000000000");
  EXPECT_EQ(kuvo::hash_digits(0x0123456789abcdefULL), "0123456789abcdef");
  EXPECT_EQ(kuvo::hash_digits(0xcbf29ce484222325ULL), "cbf29ce484222325");
  EXPECT_EQ(kuvo::hash_digits(0xffffffffffffffffULL), "ffffffffffffffff");
}

}  // namespace
