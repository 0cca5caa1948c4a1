// Installing pxserver as a systemd service: the unit file, its removal, and the removal
// script kept beside the executable.
#pragma once

#include <string>

namespace px {

// Service name: the executable's file name less the first occurrence of its extension.
std::string ServiceNameFor(const std::string& exePath);

// Where unit files go: $PX_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
std::string UnitDir();

// The unit file text for a service that runs exePath with " /svc", and with --home and
// --config when HomeDir() is not exePath's folder or ConfigFile() is set.
std::string MakeUnitText(const std::string& exePath, const std::string& description);

// Writes and enables the unit (systemctl daemon-reload, enable). Returns 0 on success;
// on failure removes what it wrote and returns non-zero with a message in `error`.
int InstallService(const std::string& exePath, std::string& error);
// Disables and removes the unit. Returns 0 when no unit remains.
int UninstallService(const std::string& exePath, std::string& error);

// Appends the removal lines to Delete_Service_<name>.sh beside the executable.
void CreateDeleteServiceBat(const std::string& serviceName, const std::string& exeDir);

}  // namespace px
