// What every benchmark program shares: the short-run switch that CI sets, and a temporary folder
// for the benchmark's files that goes, with everything in it, when the program ends. Header only.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// Whether KORVI_BENCH_SHORT=1 asks for small sizes (a run of a few seconds).
inline bool short_run() {
  const char* value = std::getenv("KORVI_BENCH_SHORT");
  return value != nullptr && std::string_view(value) == "1";
}

// A fresh folder "korvi-bench-{area}-XXXXXX" in the temporary folder, removed with its contents when
// the object goes. Define it before any static that keeps files in it, so that it goes after them.
class BenchDir {
 public:
  explicit BenchDir(std::string_view area) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("korvi-bench-" + std::string(area) + "-XXXXXX")).string();
    path_ = mkdtemp(pattern.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
