// The tray carries the dashboard page as built from tray/page/dashboard.html.
#include "dashboard_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>

#include "kuvo/addresses.hpp"
#include "test_support.hpp"

namespace {

std::string page_file() {
  return kuvo::test::read_file(std::string(KUVO_SOURCE_DIR) + "/tray/page/dashboard.html");
}

TEST(DashboardPage, CarriesTheFileByteForByte) {
  const std::string file = page_file();
  const std::string_view carried = kuvo::tray::dashboard_page();
  ASSERT_EQ(carried.size(), file.size());
  // Compared as a whole, but a mismatch reports its place instead of two 40 kB texts.
  const auto [at, unused] = std::mismatch(carried.begin(), carried.end(), file.begin());
  EXPECT_EQ(at, carried.end()) << "first difference at byte " << (at - carried.begin());
  // The page's non-ASCII texts (curly quotes, arrows) survive as UTF-8.
  EXPECT_NE(carried.find("\xe2\x86\x97"), std::string_view::npos);
}

TEST(DashboardPage, NamesTheHostOfTheMakersWebsite) {
  // The card of a recipe from the own shelf names the website's host; the page
  // cannot ask the program for it, so it keeps its own copy.
  std::string_view host = kuvo::addresses::website;
  host.remove_prefix(std::string_view("https://").size());
  EXPECT_NE(page_file().find("const MAKER_HOST = '" + std::string(host) + "';"), std::string::npos);
}

}  // namespace
