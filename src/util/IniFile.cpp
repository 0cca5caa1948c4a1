#include "util/IniFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace px {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

IniFile::IniFile(std::string fileName) : file_name_(std::move(fileName)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_name_, ec)) return;
  std::ifstream in(file_name_, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the configuration file \"" + file_name_ + "\"");
  std::ostringstream ss;
  ss << in.rdbuf();
  Parse(ss.str());
}

void IniFile::Parse(const std::string& content) {
  std::string section;
  std::istringstream in(content);
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line{raw, section, ""};
    std::string t = Trim(raw);
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      section = Lower(Trim(t.substr(1, t.size() - 2)));
      line.section = section;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      auto eq = t.find('=');
      if (eq != std::string::npos) line.key = Lower(Trim(t.substr(0, eq)));
    }
    lines_.push_back(std::move(line));
  }
}

std::optional<std::string> IniFile::Read(const std::string& section,
                                          const std::string& key) const {
  const std::string s = Lower(section), k = Lower(key);
  for (const auto& l : lines_) {
    if (l.section == s && l.key == k) {
      auto eq = l.text.find('=');
      return Trim(l.text.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  auto v = Read(section, key);
  return v ? *v : def;
}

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
  const std::string s = Lower(section), k = Lower(key);
  for (auto& l : lines_) {
    if (l.section == s && l.key == k) {
      l.text = l.text.substr(0, l.text.find('=') + 1) + value;
      Save();
      return;
    }
  }
  // New key: after the last line of its section, or in a new section at the end.
  auto last = lines_.end();
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (it->section == s) last = it;
  }
  if (last == lines_.end()) {
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back({"", lines_.back().section, ""});
    lines_.push_back({"[" + section + "]", s, ""});
    lines_.push_back({key + "=" + value, s, k});
  } else {
    // Keep blank lines that close the section after the new key.
    while (last != lines_.begin() && Trim(last->text).empty()) --last;
    lines_.insert(last + 1, {key + "=" + value, s, k});
  }
  Save();
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::Save() const {
  std::string content;
  for (const auto& l : lines_) content += l.text + "\r\n";
  // Write beside the file and rename, so a crash never leaves half a configuration.
  const std::string tmp = file_name_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("Cannot write the configuration file \"" + file_name_ + "\"");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file_name_, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("Cannot write the configuration file \"" + file_name_ + "\"");
  }
}

}  // namespace px
