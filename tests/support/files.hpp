#pragma once
// Files that tests write and read: fresh directories, removed with everything in them.
#include <string>
#include <string_view>

namespace vell::test {

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes text into the file name of this directory and gives its path.
  std::string write(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

// Writes text into a file of one directory that lives until the test process ends.
std::string writeTempFile(std::string_view name, std::string_view text);

void writeFile(const std::string& path, std::string_view text);
std::string readFile(const std::string& path);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace vell::test
