// Where the running program lives. Every file the system uses is found from here, never
// from the current folder.
#pragma once

#include <string>

namespace px {

// Full path of the running executable; empty when the system cannot tell.
std::string ExePath();
// Folder of the running executable, with a trailing '/'.
std::string ExeDir();
// The settings file beside an executable: its path with ".ini" in place of its extension.
std::string IniFileBeside(const std::string& exe_path);

}  // namespace px
