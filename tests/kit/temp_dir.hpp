// The test kit: what the tests and the benchmarks both need around the agent,
// without a test framework (tests/kit/CMakeLists.txt lists the parts). Each
// part throws std::runtime_error when it cannot do its job.
//
// TempDir: a fresh folder under the system's temporary folder, removed with
// its content when the object goes. One object per thread.
#pragma once

#include <string>

namespace veltra::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& part) const { return path_ + "/" + part; }

 private:
  std::string path_;
};

}  // namespace veltra::test
