/*
 * Checks that write_line writes the text plus one line feed, and that a failed write leaves the
 * stream good, so lines reach it again once its buffer works.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "broken_output.hpp"
#include "kuvo/output.hpp"

namespace {

TEST(WriteLine, WritesTheTextAndALineFeed) {
  std::ostringstream out;
  kuvo::write_line(out, "one");
  kuvo::write_line(out, "");
  kuvo::write_line(out, "two\nlines");
  EXPECT_EQ(out.str(), "one\n\ntwo\nlines\n");
}

TEST(WriteLine, AFailedWriteIsIgnoredAndTheStreamStaysUsable) {
  kuvo::test::BrokenBuffer broken;
  std::ostream out(&broken);
  kuvo::write_line(out, "lost");
  EXPECT_TRUE(out.good());
  // Once the output works again, lines reach it.
  std::ostringstream good;
  out.rdbuf(good.rdbuf());
  kuvo::write_line(out, "kept");
  EXPECT_EQ(good.str(), "kept\n");
}

}  // namespace
