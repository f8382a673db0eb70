#include "kuvo/tray/logo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kuvo/sha256.hpp"

namespace {

std::vector<std::uint8_t> pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t size,
                                std::uint32_t row, std::uint32_t column) {
  const std::size_t at = (static_cast<std::size_t>(row) * size + column) * 4;
  return {pixels.begin() + static_cast<std::ptrdiff_t>(at), pixels.begin() + static_cast<std::ptrdiff_t>(at + 4)};
}

TEST(DrawLogo, PixelFactsAt32And64) {
  for (const std::uint32_t size : {32U, 64U}) {
    const auto pixels = kuvo::tray::draw_logo(size);
    ASSERT_EQ(pixels.size(), std::size_t{size} * size * 4);
    // The corners lie outside the rounded square.
    EXPECT_EQ(pixel(pixels, size, 0, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(pixels, size, size - 1, size - 1), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  }
  const auto small = kuvo::tray::draw_logo(32);
  EXPECT_EQ(pixel(small, 32, 26, 16), (std::vector<std::uint8_t>{237, 241, 235, 255}));
  // The dot's centre (18, 11) lies in pixel row 9, column 16 at 32 pixels, fully in the dot.
  EXPECT_EQ(pixel(small, 32, 9, 16), (std::vector<std::uint8_t>{148, 170, 144, 255}));
  // The left upright at x = 9, y = 18: pixel column 8 is all stroke.
  EXPECT_EQ(pixel(small, 32, 16, 8), (std::vector<std::uint8_t>{23, 28, 24, 255}));
}

// The tray icon's and the window's buffers, byte for byte.
TEST(DrawLogo, TheWholeBuffersAt32And64StayTheSame) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {32, "653eb456f90dfc47deb4b83709c4c6b129cde620bba947c66c2377c99bec1001"},
      {64, "ea4e7c9d5076a3038f5e3caff20d6eed27c2edc931ba929162d714e01292744b"},
  };
  for (const auto& [size, sha256] : cases) {
    const auto pixels = kuvo::tray::draw_logo(size);
    const std::string_view bytes(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    EXPECT_EQ(kuvo::sha256_hex(bytes), sha256) << size;
  }
}

// Each size is drawn once and kept. Threads that ask for a size not drawn yet, all at
// once, get the same pixels, and a caller that changes its copy changes no one else's.
TEST(DrawLogo, AKeptSizeIsTheSameForEveryCallerAndEveryThread) {
  for (const std::uint32_t size : {16U, 48U}) {
    std::vector<std::vector<std::uint8_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& pixels : got) threads.emplace_back([&pixels, size] { pixels = kuvo::tray::draw_logo(size); });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(got[0].size(), std::size_t{size} * size * 4);
    for (const auto& pixels : got) EXPECT_EQ(pixels, got[0]);

    got[0].assign(got[0].size(), 7);
    EXPECT_EQ(kuvo::tray::draw_logo(size), got[1]);
  }
}

}  // namespace
