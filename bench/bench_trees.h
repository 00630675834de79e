#pragma once
// The trees the planning benchmarks plan over: `count` small files, 100 a
// folder, the same content and modification time on both sides of a pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/sync_fixture.h"

namespace tolvaren::bench {

inline constexpr int kFilesPerFolder = 100;

// A small file with its modification time set, without the stream machinery:
// the trees must be ready in seconds.
inline bool write_small(const std::filesystem::path& path, const std::string& content, const timespec& mtime) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const timespec times[2] = {mtime, mtime};
  const bool timed = ::futimens(fd, times) == 0;
  ::close(fd);
  return ok && timed;
}

inline bool make_trees(const testing::SyncFixture& f, int count) {
  const timespec mtime{1'700'000'000, 0};
  for (int i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / kFilesPerFolder);
    const std::string rel = folder + "/file-" + std::to_string(i) + ".txt";
    if (i % kFilesPerFolder == 0) {
      std::filesystem::create_directories(f.local_root() / folder);
      std::filesystem::create_directories(f.remote_root() / folder);
    }
    const std::string content = "content of file " + std::to_string(i) + "\n";
    if (!write_small(f.local_file(rel), content, mtime) || !write_small(f.remote_file(rel), content, mtime)) {
      return false;
    }
  }
  return true;
}

}  // namespace tolvaren::bench
