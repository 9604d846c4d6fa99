#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/platform.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::TempDir;

TEST(Files, JoinsPathsWithOneSlash) {
  const struct {
    std::string base, part, joined;
  } cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"},
      {"/", "b", "/b"},    {"a", "", "a/"},      {"/a", "b/c", "/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.part), c.joined) << c.base;
}

TEST(Files, TellsTheParentFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c.txt", "/a/b"}, {"/a", "/"}, {"a/b", "a"}, {"name", "."}, {"/", "/"}, {"", "."},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder(path), parent) << path;
}

TEST(Files, CreatesEveryMissingFolderAndIgnoresWhatIsInTheWay) {
  TempDir home;
  const std::string deep = home / "one/two/three";
  create_folders(deep);
  struct stat info {};
  ASSERT_EQ(::stat(deep.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  create_folders(deep);  // already there
  create_folders("");    // nothing to make

  test::write_file(home / "file", "x");
  create_folders(home / "file/below");  // a file in the way: nothing made, no failure
  EXPECT_FALSE(test::exists(home / "file/below"));
  EXPECT_EQ(test::read_file(home / "file"), "x");
}

// A pipe takes a few KiB at a time once full, so a large write goes out in
// many partial writes while the reader drains it.
TEST(Files, WritesAllOfALargeTextThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'w');
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) read_back.append(buffer, n);
  });
  const Result<void> written = write_all(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(read_back.size(), data.size());
  EXPECT_EQ(read_back, data);
  EXPECT_TRUE(write_all(STDOUT_FILENO, "").ok());
}

TEST(Files, AFailedWriteGivesTheSystemsText) {
  TempDir home;
  const int read_only = ::open((home / "r").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(read_only, 0);
  const Result<void> refused = write_all(read_only, "x");
  ::close(read_only);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), os_error_text(EBADF));
}

}  // namespace
}  // namespace veltra
