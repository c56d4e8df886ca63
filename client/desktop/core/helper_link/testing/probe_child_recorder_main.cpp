// For tests: a stand-in for the probe's child that writes down how it was started (its argument
// vector and environment exactly as the kernel handed them over, and its working directory) to
// "launch.txt" in that working directory, one "arg=", "env=" or "cwd=" line each, and exits at
// once without listening.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The NUL-separated entries of a /proc/self file, one per line after `prefix`.
void copyEntries(std::ofstream& out, const char* path, const char* prefix) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out << prefix << all.substr(start, end - start) << '\n';
    start = end + 1;
  }
}

}  // namespace

int main() {
  std::ofstream out("launch.txt", std::ios::trunc);
  copyEntries(out, "/proc/self/cmdline", "arg=");
  copyEntries(out, "/proc/self/environ", "env=");
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd) != nullptr) out << "cwd=" << cwd << '\n';
  out.close();
  return out ? 0 : 1;
}
