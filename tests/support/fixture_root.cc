/*
 * Creates a uniquely named scratch directory under the system temporary directory and lets tests
 * build files, directories, FIFOs and symbolic links beneath it by relative path. The destructor
 * deletes the whole tree, and each writer creates missing parent directories first.
 */
#include "fixture_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace corvos::testing {

FixtureRoot::FixtureRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "corvos-fixture-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in the string's own buffer, so templ then names the
  // created directory.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
}

FixtureRoot::~FixtureRoot() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void FixtureRoot::write(std::string_view relative, std::string_view content) const {
  const auto p = root_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // This check also catches a failed open, since a failed open leaves the stream in a failed
  // state.
  if (!out) throw std::runtime_error("cannot write fixture file " + p.string());
}

void FixtureRoot::mkdir(std::string_view relative) const { std::filesystem::create_directories(root_ / relative); }

void FixtureRoot::remove(std::string_view relative) const {
  std::error_code ec;
  std::filesystem::remove_all(root_ / relative, ec);
}

void FixtureRoot::mkfifo(std::string_view relative) const {
  const auto p = root_ / relative;
  std::filesystem::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("cannot make fixture FIFO " + p.string());
}

void FixtureRoot::symlink(std::string_view relative, const std::filesystem::path& target) const {
  const auto p = root_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::create_symlink(target, p);
}

}  // namespace corvos::testing
