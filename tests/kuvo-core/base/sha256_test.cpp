/*
 * Tests the SHA-256 code three ways. Four messages, the empty one and a million 'a's among them,
 * must give known digests. The same digests must come out when the text is fed to a Sha256 object
 * in pieces of many sizes. A random file of just over 6 MiB must match what the sha256sum program
 * prints. finish() must also leave the object ready for a new message.
 */
#include "kuvo/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "test_support.hpp"

namespace {

struct Example {
  std::string message;
  std::string digest;
};

TEST(Sha256, StandardExampleMessages) {
  const Example examples[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Example& example : examples) {
    EXPECT_EQ(kuvo::sha256_hex(example.message), example.digest)
        << "message of " << example.message.size() << " bytes";
  }
}

// Feeding the message in pieces of every size across the block and padding boundaries
// gives the same digest as feeding it whole.
TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
  std::string message;
  // i * 7 + 3 passes 255 early and wraps when cast to char, so the 300 bytes include values above
  // 0x7f.
  for (int i = 0; i < 300; ++i) message.push_back(static_cast<char>(i * 7 + 3));
  // A 55-byte message leaves room for the padding byte and the 8-byte length in one 64-byte block,
  // and 56 does not. The lengths sit on both sides of that edge and of whole blocks.
  for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    const std::string_view whole(message.data(), length);
    const std::string expected = kuvo::sha256_hex(whole);
    // Piece sizes run 1, 4, 7, … 70, so some divide 64 and most do not, and the last piece is
    // often shorter.
    for (std::size_t piece = 1; piece <= 70; piece += 3) {
      kuvo::Sha256 hash;
      // substr clamps the final piece to what remains: 65 bytes in pieces of 64 are fed as 64 and
      // then 1.
      for (std::size_t at = 0; at < length; at += piece) hash.update(whole.substr(at, piece));
      EXPECT_EQ(kuvo::to_hex(hash.finish()), expected) << length << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, FinishStartsANewMessage) {
  kuvo::Sha256 hash;
  hash.update(std::string_view("something else"));
  (void)hash.finish();
  hash.update(std::string_view("abc"));
  EXPECT_EQ(kuvo::to_hex(hash.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Returns everything the shell command printed on standard output, or an empty string if the pipe
// cannot be opened, which the length check below then fails.
std::string run_and_read(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[256];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
  ::pclose(pipe);
  return text;
}

TEST(Sha256, FileDigestMatchesSha256sumOnARandomFile) {
  const kuvo::test::TempDir dir;
  const std::filesystem::path path = dir / "random.bin";
  {
    std::mt19937_64 random(20261212);
    std::ofstream file(path, std::ios::binary);
    // A little over 6 MiB, and not a whole number of blocks.
    for (std::size_t i = 0; i < (6u << 20) / 8 + 5; ++i) {
      const std::uint64_t word = random();
      file.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
    // 786,437 words of 8 bytes are 6,291,496 bytes, and the 3 extra bytes make 6,291,499, which
    // leaves 43 bytes past the last whole 64-byte block.
    file.write("xyz", 3);
  }
  const std::string listed = run_and_read("sha256sum '" + path.string() + "'");
  // Fed as an archive is, in pieces that end anywhere within a block.
  kuvo::Sha256 hash;
  std::ifstream file(path, std::ios::binary);
  // 65,543 bytes is not a multiple of 64, so each read ends at a different place within a block.
  std::string piece(65536 + 7, '\0');
  // The final short read sets the fail state but gcount is still above zero, so it is fed too; the
  // next pass reads nothing and the loop ends.
  while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
    hash.update(std::string_view(piece.data(), static_cast<std::size_t>(file.gcount())));
  }
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  ASSERT_GE(listed.size(), 64u);
  EXPECT_EQ(kuvo::to_hex(hash.finish()), listed.substr(0, 64));
}

}  // namespace
