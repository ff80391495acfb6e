// Small file helpers for the settings tests: a fresh folder per test, whole-file reads and writes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace file_sync::testing {

class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place and creates the folder, so the pattern has to
  // be a writable string. Two tests running at once get different folders.
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvi-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Both calls take an error_code, so cleanup does not throw out of the destructor. Owner rights
  // come back first, because a folder without write permission would keep its entries.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline ino_t inode_of(const std::filesystem::path& path) {
  // lstat does not follow a symbolic link, so a link reports its own inode. A missing path gives
  // 0.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // The mask drops the file type bits, so a regular file compares directly with 0600.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace file_sync::testing
