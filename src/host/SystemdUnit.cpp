#include "host/SystemdUnit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "util/ProcessPaths.h"
#include "util/Subprocess.h"

namespace px {

namespace fs = std::filesystem;

namespace {

// Quotes a path for a shell script or a systemd command line (both accept '...' here).
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs systemctl (or $PX_SYSTEMCTL) with the arguments; returns its exit status, or -1
// when it could not be started (no systemd on this machine).
int RunSystemctl(const std::vector<std::string>& args) {
  const char* over = std::getenv("PX_SYSTEMCTL");
  const std::string tool = over && *over ? over : "systemctl";
  // The operator sees what systemctl says, and it may ask the terminal for a password.
  ProcessOptions options;
  options.SearchPath = true;
  options.InheritStdin = true;
  options.Output = ChildOutput::Inherit;
  return RunProcess(tool, args, options).Status;
}

std::string UnitPath(const std::string& exePath) {
  return (fs::path(UnitDir()) / (ServiceNameFor(exePath) + ".service")).string();
}

}  // namespace

std::string ServiceNameFor(const std::string& exePath) {
  std::string name = fs::path(exePath).filename().string();
  std::string ext = fs::path(name).extension().string();
  if (!ext.empty()) {
    auto pos = name.find(ext);
    name.erase(pos, ext.size());
  }
  return name;
}

std::string UnitDir() {
  const char* dir = std::getenv("PX_SYSTEMD_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string MakeUnitText(const std::string& exePath, const std::string& description) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + description + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  // The unit runs with the folders this command was given (--home, --config, or their
  // environment variables), so the service finds what the operator set up.
  std::string exec = "ExecStart=\"" + exePath + "\" /svc";
  const std::string home = HomeDir();
  if (home != (fs::path(exePath).parent_path() / "").string()) exec += " --home \"" + home + "\"";
  if (const std::string config = ConfigFile(); !config.empty())
    exec += " --config \"" + config + "\"";
  text += exec + "\n";
  text += "WorkingDirectory=/\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += "KillSignal=SIGTERM\n";
  text += "TimeoutStopSec=60\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

int InstallService(const std::string& exePath, std::string& error) {
  const std::string name = ServiceNameFor(exePath);
  const std::string unit = UnitPath(exePath);
  std::error_code ec;
  fs::create_directories(UnitDir(), ec);
  {
    std::ofstream out(unit, std::ios::binary | std::ios::trunc);
    out << MakeUnitText(exePath, "Orvex Plexa Server");
    out.flush();
    if (!out) {
      error = "Cannot write the unit file " + unit;
      fs::remove(unit, ec);
      return 1;
    }
  }
  try {
    CreateDeleteServiceBat(name, fs::path(exePath).parent_path().string());
  } catch (const std::exception& e) {
    // Without its removal script the installation is not finished: take it back.
    fs::remove(unit, ec);
    error = e.what();
    return 1;
  }
  int rc = RunSystemctl({"daemon-reload"});
  if (rc == 0) rc = RunSystemctl({"enable", name + ".service"});
  if (rc != 0) {
    error = rc < 0
                ? "systemctl is not available; the unit was written to " + unit + " but not enabled"
                : "systemctl failed to enable " + name;
    return rc < 0 ? 0 : 1;
  }
  return 0;
}

int UninstallService(const std::string& exePath, std::string& error) {
  const std::string name = ServiceNameFor(exePath);
  const std::string unit = UnitPath(exePath);
  std::error_code ec;
  if (!fs::exists(unit, ec)) {
    error = "The service " + name + " is not installed (" + unit + " not found)";
    return 1;
  }
  RunSystemctl({"disable", "--now", name + ".service"});
  if (!fs::remove(unit, ec) || ec) {
    error = "Cannot remove the unit file " + unit;
    return 1;
  }
  RunSystemctl({"daemon-reload"});
  return 0;
}

void CreateDeleteServiceBat(const std::string& serviceName, const std::string& exeDir) {
  const fs::path script = fs::path(exeDir) / ("Delete_Service_" + serviceName + ".sh");
  const std::string unit = (fs::path(UnitDir()) / (serviceName + ".service")).string();
  std::ofstream out(script, std::ios::binary | std::ios::app);
  out << "systemctl disable --now " << Quote(serviceName + ".service") << "; rm -f " << Quote(unit)
      << "; systemctl daemon-reload\n";
  out << "read -r -p 'Press Enter to continue' _ || true\n";
  out.flush();
  if (!out) throw std::runtime_error("Cannot write " + script.string());
  std::error_code ec;
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ec);
}

}  // namespace px
