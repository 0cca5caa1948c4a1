/*
 * Filters the shared options out of the argument list in one left-to-right pass, applying each as
 * it is met, while an atomic flag keeps --any-port for later readers.
 */
#include "util/HomeOptions.h"

#include <atomic>
#include <filesystem>

#include "util/ProcessPaths.h"

namespace px {

namespace {
// Set once by the entry before anything else runs.
std::atomic<bool> any_port{false};
}  // namespace

bool AnyPortRequested() {
  return any_port.load();
}

void SetAnyPortRequested(bool on) {
  any_port.store(on);
}

std::string TakeHomeOptions(std::vector<char*>& args, bool with_config) {
  std::vector<std::string> names{"--home"};
  // When with_config is false, --config stays in args for the caller to handle.
  if (with_config) names.push_back("--config");
  std::vector<char*> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = args[i] ? args[i] : "";
    if (i > 0 && a == "--any-port") {
      SetAnyPortRequested(true);
      continue;
    }
    std::string option, value;
    for (const std::string& name : names) {
      if (i == 0) break;
      if (a == name) {
        option = name;
        // The next argument is consumed whatever it looks like: "--home --any-port" takes
        // "--any-port" as the folder.
        if (i + 1 < args.size() && args[i + 1]) value = args[++i];
      } else if (a.rfind(name + "=", 0) == 0) {
        option = name;
        value = a.substr(name.size() + 1);
      }
    }
    if (option.empty()) {
      rest.push_back(args[i]);
      continue;
    }
    // Catches "--home=" as well as a trailing "--home".
    if (value.empty()) return option + " needs a value";
    if (option == "--home") {
      std::error_code ec;
      if (!std::filesystem::is_directory(value, ec)) {
        return "--home " + value + ": " +
               (std::filesystem::exists(value, ec) ? "not a folder" : "No such file or directory");
      }
      SetHomeDir(value);
    } else {
      SetConfigFile(value);
    }
  }
  // An error return leaves args whole, though options before the faulty one have already taken
  // effect.
  args = std::move(rest);
  return "";
}

}  // namespace px
