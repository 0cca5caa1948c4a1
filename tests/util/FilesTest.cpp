// Whole-file reading and replacing, on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "util/Files.h"

namespace px {
namespace {

namespace fs = std::filesystem;

// Keeps the permission and set-id bits and drops the file type. A file that cannot be examined
// gives 0, which matches none of the modes expected below.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FilesTest, ReadsEveryByte) {
  test::TempDir dir;
  const std::string file = (dir.Path() / "bytes").string();
  // The literal is split because a hex escape would otherwise take the following "a" as another
  // digit. The length is given because the text holds a zero byte: 2 + 5 = 7.
  const std::string bytes(
      "\xFF\xFE"
      "a\0b\r\n",
      7);
  ASSERT_TRUE(WriteFileReplacing(file, bytes));
  EXPECT_EQ(ReadFileText(file), bytes);
  EXPECT_EQ(TryReadFile(file), bytes);
}

// The same absence is reported in two ways: an empty optional from one function, an exception
// naming the file from the other.
TEST(FilesTest, AMissingFileIsAnErrorOrNothing) {
  test::TempDir dir;
  const std::string file = (dir.Path() / "missing").string();
  EXPECT_EQ(TryReadFile(file), std::nullopt);
  try {
    ReadFileText(file);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + file + "\"");
  }
}

TEST(FilesTest, ReplacingLeavesOnlyTheNewContent) {
  test::TempDir dir;
  const fs::path file = dir.Path() / "settings.ini";
  // The longer content goes first, so that overwriting without truncation would leave a visible
  // tail.
  ASSERT_TRUE(WriteFileReplacing(file.string(), "a much longer first content\n"));
  ASSERT_TRUE(WriteFileReplacing(file.string(), "short\n"));
  EXPECT_EQ(TryReadFile(file.string()), "short\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
}

TEST(FilesTest, ModeIsExactWhenGivenAndFollowsTheUmaskOtherwise) {
  test::TempDir dir;
  // The umask belongs to the whole process, so the old one is kept and put back. With 022 a
  // default of 0666 becomes 0644; the explicit 0666 below must stay whole.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(WriteFileReplacing((dir.Path() / "plain").string(), "x"));
  ASSERT_TRUE(WriteFileReplacing((dir.Path() / "key").string(), "x", 0600));
  ASSERT_TRUE(WriteFileReplacing((dir.Path() / "open").string(), "x", 0666));
  ::umask(mask);
  EXPECT_EQ(ModeOf(dir.Path() / "plain"), 0644u);
  EXPECT_EQ(ModeOf(dir.Path() / "key"), 0600u);
  EXPECT_EQ(ModeOf(dir.Path() / "open"), 0666u) << "a given mode is not cut by the umask";
}

TEST(FilesTest, ReplacingFailsWhereNoFileCanBeCreated) {
  test::TempDir dir;
  // The parent folders do not exist: the call must return false, neither creating them nor
  // throwing.
  EXPECT_FALSE(WriteFileReplacing((dir.Path() / "no" / "such" / "folder").string(), "x"));
}

}  // namespace
}  // namespace px
