#include "util/IniFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "util/Files.h"
#include "util/Text.h"

namespace px {

namespace {

// Blanks around names and values: the C locale's isspace() set, so that a tab or a vertical
// tab an editor left around a value does not become part of it.
std::string TrimSpace(std::string_view s) {
  return std::string(TrimAny(s, kCSpace));
}

}  // namespace

IniFile::IniFile(std::string fileName) : file_name_(std::move(fileName)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_name_, ec)) return;
  const std::optional<std::string> content = TryReadFile(file_name_);
  if (!content)
    throw std::runtime_error("Cannot read the configuration file \"" + file_name_ + "\"");
  Parse(*content);
}

IniFile IniFile::FromContent(std::string fileName, const std::string& content) {
  IniFile ini{std::string()};  // an empty name never exists: nothing is read
  ini.file_name_ = std::move(fileName);
  ini.Parse(content);
  return ini;
}

void IniFile::Parse(const std::string& content) {
  std::string section;
  std::istringstream in(content);
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line{raw, section, ""};
    std::string t = TrimSpace(raw);
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      section = ToLowerAscii(TrimSpace(t.substr(1, t.size() - 2)));
      // A header belongs to the section it opens, so even an empty section has a line for
      // WriteString to add a key after.
      line.section = section;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      auto eq = t.find('=');
      // "Port = 80" is filed under "port"; blank lines, comments and lines without "=" keep an
      // empty key.
      if (eq != std::string::npos) line.key = ToLowerAscii(TrimSpace(t.substr(0, eq)));
    }
    lines_.push_back(std::move(line));
  }
}

std::optional<std::string> IniFile::Read(const std::string& section, const std::string& key) const {
  const std::string s = ToLowerAscii(section), k = ToLowerAscii(key);
  for (const auto& l : lines_) {
    // When a key is repeated in a section the first one wins, and WriteString changes that same
    // line.
    if (l.section == s && l.key == k) {
      // Splitting at the first "=" leaves later ones in the value: "a=b=c" reads as "b=c".
      auto eq = l.text.find('=');
      return TrimSpace(l.text.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  auto v = Read(section, key);
  return v ? *v : def;
}

// A missing or empty value gives def, "80" gives 80, and "80x" or "3000000000" gives 0 rather than
// def.
int IniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  auto v = Read(section, key);
  if (!v) return def;
  const std::string& s = *v;
  if (s.empty()) return def;
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
    return 0;  // not a number
  }
  return static_cast<int>(n);
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  const std::string s = ToLowerAscii(section), k = ToLowerAscii(key);
  for (auto& l : lines_) {
    if (l.section == s && l.key == k) {
      // The key keeps its spelling and the blanks before "=", but those after it go: "Port = 80"
      // set to 8080 becomes "Port =8080".
      l.text = l.text.substr(0, l.text.find('=') + 1) + value;
      Save();
      return;
    }
  }
  // New key: after the last line of its section, or in a new section at the end.
  auto last = lines_.end();
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    // There is no break here: when a section appears in several places, the key goes to the last
    // of them.
    if (it->section == s) last = it;
  }
  if (last == lines_.end()) {
    if (!lines_.empty() && !TrimSpace(lines_.back().text).empty())
      lines_.push_back({"", lines_.back().section, ""});
    lines_.push_back({"[" + section + "]", s, ""});
    lines_.push_back({key + "=" + value, s, k});
  } else {
    // Keep blank lines that close the section after the new key.
    while (last != lines_.begin() && TrimSpace(last->text).empty()) --last;
    // With the lines "[a]", "x=1", a blank and "[b]", a new key for a lands right after "x=1".
    lines_.insert(last + 1, {key + "=" + value, s, k});
  }
  Save();
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::Save() const {
  std::string content;
  // Parse stripped the line ends, so a file that came with bare LF is saved with CRLF throughout.
  for (const auto& l : lines_) content += l.text + "\r\n";
  // Written beside the file and renamed, so a crash never leaves half a configuration.
  errno = 0;
  if (!WriteFileReplacing(file_name_, content)) {
    // Copied at once, since building the message can change errno; zero leaves the reason out.
    const int error = errno;
    throw std::runtime_error("Cannot write the configuration file \"" + file_name_ + "\"" +
                             (error ? std::string(": ") + std::strerror(error) : std::string()));
  }
}

}  // namespace px
