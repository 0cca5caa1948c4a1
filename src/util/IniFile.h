// A small INI file: sections and keys are matched without regard to case, and writing a key
// keeps every other line of the file as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace px {

class IniFile {
 public:
  // Loads the file when it exists; a missing file reads as empty and is created on the
  // first write. Throws std::runtime_error when an existing file cannot be read.
  explicit IniFile(std::string fileName);
  // The file as if it held content, without reading the disk; a write still saves to
  // fileName.
  static IniFile FromContent(std::string fileName, const std::string& content);

  // The value, trimmed of blanks; nullopt when the key is missing.
  std::optional<std::string> Read(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // Non-numeric text reads as 0, as the profile functions did.
  int ReadInteger(const std::string& section, const std::string& key, int def) const;

  // Sets the key (adding the section at the end when needed) and saves the file at once.
  // Throws std::runtime_error when the file cannot be written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int value);

  const std::string& FileName() const { return file_name_; }

 private:
  struct Line {
    std::string text;     // the line as it stands in the file
    std::string section;  // lower-cased section this line belongs to
    std::string key;      // lower-cased key when the line is "key=value", else empty
  };
  void Parse(const std::string& content);
  void Save() const;

  std::string file_name_;
  std::vector<Line> lines_;
};

}  // namespace px
