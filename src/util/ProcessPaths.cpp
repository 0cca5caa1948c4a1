#include "util/ProcessPaths.h"

#include <unistd.h>

#include <filesystem>

namespace px {

std::string ExePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string ExeDir() {
  const std::string path = ExePath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string IniFileBeside(const std::string& exe_path) {
  std::filesystem::path p(exe_path);
  p.replace_extension(".ini");
  return p.string();
}

}  // namespace px
