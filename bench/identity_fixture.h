// A scratch board tree on which a snapshot takes the longest road through
// every field: no platform or model file, a corvd.toml that names neither
// key, no eth0, and a /proc of many processes none of which is corvd.
// Removed with its owner.
#pragma once

#include <filesystem>

namespace corvos::bench {

class WorstCaseTree {
 public:
  explicit WorstCaseTree(int processes);
  ~WorstCaseTree();
  WorstCaseTree(const WorstCaseTree&) = delete;
  WorstCaseTree& operator=(const WorstCaseTree&) = delete;

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace corvos::bench
