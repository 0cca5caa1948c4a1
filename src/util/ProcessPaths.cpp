/*
 * Works out the executable's folder, the home folder, an optional settings file and the log
 * folder. Values given to the setters win over the environment variables, and the home folder
 * falls back to the executable's own folder. IniFileFor and LogDir build on HomeDir, so SetHomeDir
 * has to run before their results are stored.
 */
#include "util/ProcessPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace px {

namespace {

// Guards gHome and gConfig; readers copy the string out while holding it.
std::mutex gHomeMutex;
std::string gHome;    // set by SetHomeDir; empty: PX_HOME or ExeDir()
std::string gConfig;  // set by SetConfigFile; empty: PX_CONFIG

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string Absolute(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(dir, ec);
  // Normalizing works on the text alone: /a/../b becomes /b without symbolic links being looked
  // up.
  return ec ? dir : p.lexically_normal().string();
}

}  // namespace

std::string ExePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long path silently, so a result that fills all 256 bytes may be incomplete
    // and is read again with 512.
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

std::string IniFileFor(const std::string& exe_path) {
  return HomeDir() + std::filesystem::path(exe_path).stem().string() + ".ini";
}

std::string HomeDir() {
  {
    std::lock_guard<std::mutex> lock(gHomeMutex);
    if (!gHome.empty()) return gHome;
  }
  const char* env = std::getenv("PX_HOME");
  if (env && *env) return WithSlash(Absolute(env));
  return ExeDir();
}

void SetHomeDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gHomeMutex);
  gHome = dir.empty() ? std::string() : WithSlash(Absolute(dir));
}

std::string ConfigFile() {
  {
    std::lock_guard<std::mutex> lock(gHomeMutex);
    if (!gConfig.empty()) return gConfig;
  }
  const char* env = std::getenv("PX_CONFIG");
  return env && *env ? Absolute(env) : std::string();
}

void SetConfigFile(const std::string& file) {
  std::lock_guard<std::mutex> lock(gHomeMutex);
  gConfig = file.empty() ? std::string() : Absolute(file);
}

// A lone / is kept when trailing slashes are stripped.
std::string LogDir() {
  const char* env = std::getenv("PX_LOG_DIR");
  std::string dir = env && *env ? Absolute(env) : HomeDir() + "Logs";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace px
