// A scratch directory tree that its destructor removes: the root that
// identity sources and the button watcher read under in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvos::testing {

class FixtureRoot {
 public:
  FixtureRoot();
  ~FixtureRoot();
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // Writes `content` to `relative` (parents created), replacing any file.
  void write(std::string_view relative, std::string_view content) const;
  void mkdir(std::string_view relative) const;
  void remove(std::string_view relative) const;
  // A FIFO at `relative` (parents created) that nobody writes to.
  void mkfifo(std::string_view relative) const;
  // A symbolic link at `relative` (parents created) pointing at `target`.
  void symlink(std::string_view relative, const std::filesystem::path& target) const;

 private:
  std::filesystem::path root_;
};

}  // namespace corvos::testing
