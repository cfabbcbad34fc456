#pragma once
// The install-folder property shared by the archive targets.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace valdren::fuzz {

// A root shaped like a player's folder; never created or written.
inline const std::filesystem::path& install_root() {
#if defined(_WIN32)
  static const std::filesystem::path root = L"C:\\Games\\Valdren";
#else
  static const std::filesystem::path root = "/nonexistent/valdren-fuzz/Valdren";
#endif
  return root;
}

// True when `target` is `root` itself or inside it, judged on the path as written: every component
// after the root's is an ordinary name, so no file system can resolve it elsewhere.
inline bool stays_under(const std::filesystem::path& root, const std::filesystem::path& target) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t)
    if (t == target.end() || *t != *r) return false;
  for (; t != target.end(); ++t) {
    const std::filesystem::path& part = *t;
    if (part.empty() || part == "." || part == ".." || part.has_root_name() || part.has_root_directory())
      return false;
    if (part.native().find_first_of(std::filesystem::path::string_type(1, '/') +
                                    std::filesystem::path::string_type(1, '\\')) !=
        std::filesystem::path::string_type::npos)
      return false;
  }
  auto inside = target.lexically_normal().lexically_relative(root.lexically_normal());
  return !inside.empty() && *inside.begin() != "..";
}

// A check that accepts everything would let the run pass whatever the reader does, so the targets
// first try it on paths whose answer is known.
inline void check_stays_under_itself() {
  namespace fs = std::filesystem;
  const fs::path& root = install_root();
  struct Case {
    fs::path target;
    bool inside;
  };
  const Case cases[] = {
      {root, true},
      {root / "a", true},
      {root / "a" / "b.dll", true},
      {root / "..", false},
      {root / "a" / ".." / ".." / "x", false},
      {root / "." / "a", false},
      {root.parent_path(), false},
      {root.parent_path() / "ValdrenX", false},
      {fs::path(root.native() + fs::path::string_type(1, 'X')), false},
      {root.root_path() / "etc", false},
  };
  for (const Case& c : cases) {
    if (stays_under(root, c.target) != c.inside) {
      std::fprintf(stderr, "stays_under is wrong for %s\n", c.target.string().c_str());
      std::abort();
    }
  }
}

}  // namespace valdren::fuzz
