// Where the running program lives, and where the files it uses live. Every file the system
// uses is found from here, never from the current folder.
#pragma once

#include <string>

namespace px {

// Full path of the running executable; empty when the system cannot tell.
std::string ExePath();
// Folder of the running executable, with a trailing '/'.
std::string ExeDir();
// A program's settings file: its executable's name with ".ini", in HomeDir().
std::string IniFileFor(const std::string& exe_path);

// The home folder: where the settings, the registry, the log folder and the certificates
// live, with a trailing '/'. Set by --home (SetHomeDir), else the PX_HOME environment
// variable, else ExeDir(), so that a copied program folder carries everything it uses.
std::string HomeDir();
// Sets the home folder for the rest of the process (a relative one is taken from the
// current folder once, here); empty goes back to PX_HOME or ExeDir().
void SetHomeDir(const std::string& dir);
// A settings file the program only reads, standing before the one in the home folder: set
// by --config (SetConfigFile), else the PX_CONFIG environment variable; empty: none.
std::string ConfigFile();
void SetConfigFile(const std::string& file);
// The log folder: PX_LOG_DIR when set, else HomeDir() + "Logs"; no trailing '/'.
std::string LogDir();

}  // namespace px
