// The INI reader on any file content: the keys both programs read, and names taken from the
// content itself. A value read back is always a piece of the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/IniFile.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kKnownKeys = {
    {"PX", "i_guid"},
    {"PX", "certificate_path"},
    {"PX", "full_log"},
    {"PX", "cert_password"},
    {"PX_CONNECTION", "db_path"},
    {"PX_CONNECTION", "def_port"},
    {"PX_CONNECTION", "SSL_port"},
    {"PX_CONNECTION", "connect_timeout(s)"},
    {"PX_CONNECTION", "compression"},
    {"PX_CONNECTION", "max_threads"},
    {"PX_CONNECTION", "max_request_mb"},
    {"PX_CONNECTION", "work_UDL"},
    {"PX_CONNECTION", "odbc_driver"},
};

// The first "[name]" and the first "key=" of the content, as a reader might ask for them.
std::pair<std::string, std::string> NamesIn(std::string_view text) {
  std::string section, key;
  if (const size_t open = text.find('['); open != std::string_view::npos) {
    const size_t close = text.find(']', open);
    if (close != std::string_view::npos) section = text.substr(open + 1, close - open - 1);
  }
  if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    const size_t line = text.rfind('\n', eq);
    const size_t from = line == std::string_view::npos ? 0 : line + 1;
    key = text.substr(from, eq - from);
  }
  return {section, key};
}

void Check(const px::IniFile& ini, std::string_view content, const std::string& section,
           const std::string& key) {
  const auto value = ini.Read(section, key);
  if (value && content.find(*value) == std::string_view::npos) std::abort();
  (void)ini.ReadInteger(section, key, 7);
  (void)ini.ReadString(section, key, "default");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const px::IniFile ini = px::IniFile::FromContent("fuzz.ini", content);
  for (const auto& [section, key] : kKnownKeys) Check(ini, content, section, key);
  const auto [section, key] = NamesIn(content);
  Check(ini, content, section, key);
  Check(ini, content, "", key);
  return 0;
}
