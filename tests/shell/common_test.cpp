/*
 * Checks three helpers the shell builds on: lossy UTF-8 decoding, the text form of OS errors, and
 * file replacement that leaves either the whole new content or an error text.
 */
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "test_support.h"

namespace tessary {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // E2 9C is a valid beginning, so it becomes one replacement; ED cannot be followed by A0, so ED
  // A0 80 becomes three. The literal after \xFF is split because "b" would otherwise be read as
  // another hex digit.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xE2\x9C\x93 ok \xF0\x9F\x98\x80", "\xE2\x9C\x93 ok \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},  // overlong lead byte
      {"\xE2\x9C", r},      // truncated at the end: one replacement
      {"\xE2\x9C"
       "x",
       r + "x"},                            // truncated before ASCII
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // lone continuation bytes
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(WriteFileAtomically, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
  testing::TempDir temp;
  auto path = temp.path() / "f.txt";
  // The old content is longer than "new", so writing over it without truncation would leave a
  // visible rest.
  testing::write_text(path, "old content that is longer");
  ASSERT_TRUE(write_file_atomically(path, "new", 0600));
  EXPECT_EQ(testing::read_text(path), "new");
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
}

TEST(WriteFileAtomically, MissingDirectoryFailsWithOsErrorText) {
  testing::TempDir temp;
  Status written = write_file_atomically(temp.path() / "no" / "f.txt", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessary
