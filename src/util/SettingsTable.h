// SettingsTable: the keys of an INI file as a table (section, key, type, accepted values,
// default), used both to read the file and to check it. Every key is checked before any is
// used; a present value that does not fit is reported with its file, section, key, value
// and what was expected, and is never replaced. Only missing keys get their defaults, and
// only where the table says so are those written into the file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace px {

class IniFile;

enum class SettingType {
  Integer,   // a decimal integer in [min, max]
  Port,      // a port number in 1..65535; values below 1 only where `below` says what they mean
  Flag,      // 0 or 1
  Text,      // anything
  Choice,    // one of `choices`, in any letter case
  Networks,  // a list of client networks (util/ClientNetworks.h)
};

struct SettingKey {
  SettingKey(std::string section_name, std::string key_name, SettingType key_type)
      : section(std::move(section_name)), key(std::move(key_name)), type(key_type) {}

  std::string section;
  std::string key;
  SettingType type = SettingType::Text;
  long long min = 0, max = 0;  // Integer: the accepted range
  // Integer and Port: what a value below the range means ("off", "256"); values below the
  // range are accepted only when this is set.
  std::string below;
  // A missing key reads as this (made by make_default when that is set).
  std::string def;
  std::function<std::string()> make_default;
  // Texts that also stand for the default ("0" for some keys, in files written before a
  // value was chosen). They are
  // read as the default and left in the file as the administrator wrote them.
  std::vector<std::string> unset;
  bool write_default = false;  // a missing key gets its default written into the file
  std::vector<std::string> choices;

  // What this key accepts, in words: "a port 1..65535, or 0 or less for off".
  std::string Expected() const;
};

// One value that does not fit its key.
struct SettingProblem {
  std::string file, section, key, value, expected;
  // "FILE: [SECTION] key=value: expected ..."
  std::string Line() const;
};

// Raised by ReadSettingsTable when values do not fit; what() holds one line per problem.
class SettingsError : public std::runtime_error {
 public:
  explicit SettingsError(std::vector<SettingProblem> problems);
  const std::vector<SettingProblem>& Problems() const { return problems_; }

 private:
  std::vector<SettingProblem> problems_;
};

// The values of a table, checked: each key's text as read, or its default.
class SettingValues {
 public:
  std::string Text(const std::string& key) const;
  long long Integer(const std::string& key) const;
  bool Flag(const std::string& key) const { return Integer(key) != 0; }
  // The key was missing or unset, so its value is the default.
  bool IsDefault(const std::string& key) const;

 private:
  friend SettingValues ReadSettingsTable(const std::vector<SettingKey>&,
                                         const std::vector<const IniFile*>&, IniFile*);
  struct Value {
    std::string text;
    bool is_default = false;
  };
  const Value& At(const std::string& key) const;
  std::map<std::string, Value> values_;  // by lower-case key
};

// Reads every key of table from the first of files that has it (the first file wins, so a
// read-only file can stand before a writable one). A key no file has takes its default,
// written into write_to when the table says so and write_to is given. Raises SettingsError
// naming every value that does not fit, and std::runtime_error when a file cannot be written.
SettingValues ReadSettingsTable(const std::vector<SettingKey>& table,
                                const std::vector<const IniFile*>& files, IniFile* write_to);

// A whole decimal integer (blanks around it allowed); nullopt for anything else, an
// overflow included.
std::optional<long long> ParseInteger(const std::string& text);
// A port given on a command line: 1..65535, or 0 too when zero_ok. Raises
// std::invalid_argument saying what was expected.
int ParsePort(const std::string& text, bool zero_ok);

}  // namespace px
