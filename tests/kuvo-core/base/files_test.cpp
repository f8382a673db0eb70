// Whole-file writes and strict UTF-8 reads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include "kuvo/files.hpp"
#include "kuvo/runner.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using kuvo::test::mode_of;
using kuvo::test::names_in;
using kuvo::test::read_file;
using kuvo::test::ScopedUmask;
using kuvo::test::TempDir;
using kuvo::test::write_file;

namespace {

// Lets the process write files of at most `bytes` bytes (a real "File too large" from
// the system), restoring the limit and the signal's handling afterwards.
class ScopedFileSizeLimit {
 public:
  // Ignores SIGXFSZ before lowering the limit, so a write past it fails with EFBIG instead of the
  // signal ending the test process. Only the soft limit (rlim_cur) drops, and the hard limit
  // stays, so the destructor may raise it back.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undoes the constructor's steps in reverse order, putting back the saved limit and then the
  // saved handler.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  // Keeps both the soft and the hard limit as they were found, so the destructor restores exactly
  // those.
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

// The first write runs under umask 077 and still ends at 0644, so the mode is set exactly rather
// than filtered by the umask. Each later write replaces both content and mode, and empty content
// gives an empty file.
TEST(WriteFileAtomically, CreatesAndReplacesWithExactMode) {
  TempDir dir;
  const fs::path target = dir / "settings.env";
  {
    ScopedUmask mask(077);  // would take away the group and others' read bits
    ASSERT_TRUE(kuvo::write_file_atomically(target, "A=1\n", 0644).has_value());
  }
  EXPECT_EQ(read_file(target), "A=1\n");
  EXPECT_EQ(mode_of(target), 0644U);

  ASSERT_TRUE(kuvo::write_file_atomically(target, "A=2\r\nB=\n", 0600).has_value());
  EXPECT_EQ(read_file(target), "A=2\r\nB=\n");
  EXPECT_EQ(mode_of(target), 0600U);

  ASSERT_TRUE(kuvo::write_file_atomically(target, "", 0600).has_value());
  EXPECT_EQ(read_file(target), "");
  // Only the target is left after three writes, so no temporary file outlives a successful
  // replace.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.env"});
}

// A second thread keeps reopening the target by name while the main thread swaps two versions 40
// times. A read counts as torn unless it is exactly one whole version, so any window where a
// reader sees a partly written file would show up here.
TEST(WriteFileAtomically, ReaderNeverSeesHalfAFile) {
  TempDir dir;
  const fs::path target = dir / "big.yaml";
  // 1 << 20 is 1,048,576 bytes for each version.
  const std::size_t size = 1 << 20;
  const std::string first(size, 'a');
  const std::string second(size, 'b');
  ASSERT_TRUE(kuvo::write_file_atomically(target, first, 0644).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(target, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const bool whole = text.size() == size && (text == first || text == second);
      if (!whole) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // Round 0 writes `second` over `first`, round 1 writes `first` again, and so on, so every round
  // changes the content and round 39 leaves `first`.
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(kuvo::write_file_atomically(target, round % 2 == 0 ? second : first, 0644).has_value());
  }
  // Let the reader see the last version at least once more.
  const int seen = reads.load();
  while (reads.load() < seen + 2) std::this_thread::yield();
  // Two more reads are awaited rather than one, because the read counted next may have opened the
  // file before the last write finished.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // Guards against a run with almost no reads, where zero torn reads would prove nothing.
  EXPECT_GT(reads.load(), 2);
}

// A 4096-byte size limit makes the 100,000-byte write fail with the system's EFBIG text, and the
// old content stays untouched with no leftover temporary file.
TEST(WriteFileAtomically, FullDiskLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "a.yaml";
  write_file(target, "old text\n");
  // Declared outside the block so the result is checked after the limit is lifted, when reading
  // the files back cannot hit it.
  std::expected<void, std::string> written;
  {
    ScopedFileSizeLimit limit(4096);  // the write stops part way, as on a full disk
    written = kuvo::write_file_atomically(target, std::string(100'000, 'x'), 0644);
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kuvo::os_error_text(EFBIG));
  EXPECT_EQ(read_file(target), "old text\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.yaml"});
}

// A folder already at the target path makes the final rename fail with EISDIR after the temporary
// file was written. The folder and its content survive, and the temporary file is removed.
TEST(WriteFileAtomically, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "taken.yaml");
  write_file(dir / "taken.yaml" / "inside", "kept");
  const auto written = kuvo::write_file_atomically(dir / "taken.yaml", "text", 0644);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kuvo::os_error_text(EISDIR));
  EXPECT_EQ(read_file(dir / "taken.yaml" / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.yaml"});
}

// With the parent folder missing the write fails with ENOENT and creates nothing, not even the
// missing folder.
TEST(WriteFileAtomically, MissingFolder) {
  TempDir dir;
  const auto written = kuvo::write_file_atomically(dir / "no" / "such.yaml", "text", 0644);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kuvo::os_error_text(ENOENT));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Valid UTF-8 comes back byte for byte, CRLF included, and each malformed case fails with the
// EILSEQ text.
TEST(ReadUtf8File, WholeStrictText) {
  TempDir dir;
  write_file(dir / "ok", "caf\xc3\xa9\r\n");
  EXPECT_EQ(kuvo::read_utf8_file(dir / "ok", 100), "caf\xc3\xa9\r\n");

  struct Case {
    std::string bytes;
    std::string why;
  };
  for (const Case& c : {Case{"caf\xe9\n", "a Latin-1 byte"}, Case{"\xc0\xaf", "an overlong form"},
                        Case{"\xed\xa0\x80", "a surrogate"}, Case{"abc\xe2\x82", "a cut sequence"}}) {
    write_file(dir / "bad", c.bytes);
    const auto text = kuvo::read_utf8_file(dir / "bad", 100);
    ASSERT_FALSE(text.has_value()) << c.why;
    EXPECT_EQ(text.error(), kuvo::os_error_text(EILSEQ)) << c.why;
  }

  // The limit is inclusive: 101 bytes fail with EFBIG under a limit of 100 and are read whole
  // under a limit of 101.
  write_file(dir / "long", std::string(101, 'x'));
  EXPECT_EQ(kuvo::read_utf8_file(dir / "long", 100).error(), kuvo::os_error_text(EFBIG));
  EXPECT_EQ(kuvo::read_utf8_file(dir / "long", 101).value().size(), 101U);
  EXPECT_EQ(kuvo::read_utf8_file(dir / "missing", 100).error(), kuvo::os_error_text(ENOENT));
  EXPECT_EQ(kuvo::read_utf8_file(dir.path(), 100).error(), kuvo::os_error_text(EISDIR));
}

// Only a regular file is read when asked for; a named pipe is never waited on.
TEST(ReadSmallFile, RegularOnlyAndNeverWaiting) {
  TempDir dir;
  write_file(dir / "ok", "text\n");
  // A named pipe with no writer. A blocking open for reading would wait here for ever, so these
  // calls returning at all shows the pipe is never waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(kuvo::read_small_file(dir / "ok", 100, true), "text\n");
  // Without the third argument the pipe reads as empty text. With it set true, anything but a
  // regular file, a pipe or a folder, gives EINVAL. Errors here are errno numbers, not texts as
  // from read_utf8_file.
  EXPECT_EQ(kuvo::read_small_file(dir / "pipe", 100), "");
  EXPECT_EQ(kuvo::read_small_file(dir / "pipe", 100, true).error(), EINVAL);
  EXPECT_EQ(kuvo::read_small_file(dir.path(), 100, true).error(), EINVAL);
  EXPECT_EQ(kuvo::read_small_file(dir / "missing", 100, true).error(), ENOENT);
  // "text\n" is 5 bytes, one over the limit of 4.
  EXPECT_EQ(kuvo::read_small_file(dir / "ok", 4, true).error(), EFBIG);
}

}  // namespace
