/*
 * Creates temporary directories that remove themselves, and reads, writes and edits text for
 * tests. TempDir owns its directory; writeTempFile shares one TempDir across its calls.
 */
#include "support/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vell::test {

TempDir::TempDir() {
  // mkdtemp writes the unique name over the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view text) const {
  std::string path = file(name);
  writeFile(path, text);
  return path;
}

std::string writeTempFile(std::string_view name, std::string_view text) {
  static const TempDir dir;
  return dir.write(name, text);
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.good()) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so replacing "a" with "aa" ends. from must not be
  // empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace vell::test
