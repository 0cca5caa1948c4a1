/*
 * Turns the text of INI files into checked settings. ReadSettingsTable looks each table row up in
 * the files, sorts the text into missing, unset, unfit or good, and gathers the unfit ones into a
 * single SettingsError. Only when there are none does it write defaults and return the
 * SettingValues, whose getters convert the stored text on each call. ParseInteger is the one
 * number parser behind the check, the getters and ParsePort, so they agree on what a number is.
 */
#include "util/SettingsTable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/ClientNetworks.h"
#include "util/IniFile.h"
#include "util/Text.h"

namespace px {

namespace {

// The last separator differs: a, b, c with " or " gives "a, b or c", two items give "a or b", and
// a single item gets none.
std::string Join(const std::vector<std::string>& items, const char* last_sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last_sep : ", ";
    out += items[i];
  }
  return out;
}

bool IsUnset(const SettingKey& k, const std::string& value) {
  for (const auto& u : k.unset) {
    if (u == value) return true;
  }
  return false;
}

// The value fits the key's type and range.
bool Fits(const SettingKey& k, const std::string& value) {
  switch (k.type) {
    case SettingType::Text:
      return true;
    case SettingType::Flag:
      return value == "0" || value == "1";
    case SettingType::Integer:
    case SettingType::Port: {
      const std::optional<long long> n = ParseInteger(value);
      if (!n) return false;
      // A port ignores the row's own min and max. With below set, 0 and -5 pass as a port; without
      // it both fail, and 65536 fails either way.
      const long long min = k.type == SettingType::Port ? 1 : k.min;
      const long long max = k.type == SettingType::Port ? 65535 : k.max;
      if (*n > max) return false;
      // Below the range only where it has a meaning; INT_MIN bounds what an int can hold.
      return *n >= min || (!k.below.empty() && *n >= INT_MIN);
    }
    case SettingType::Choice:
      for (const auto& c : k.choices) {
        // Only the comparison ignores case; the value is stored as it was written, so users of a
        // choice must ignore case too.
        if (ToLowerAscii(c) == ToLowerAscii(value)) return true;
      }
      return false;
    case SettingType::Networks:
      try {
        // Parsed only to see whether it throws; the result is dropped and the setting stays text.
        ClientNetworks::Parse(value);
        return true;
      } catch (const std::invalid_argument&) {
        return false;
      }
  }
  return false;
}

}  // namespace

std::string SettingKey::Expected() const {
  std::string text;
  switch (type) {
    case SettingType::Text:
      return "any text";
    case SettingType::Flag:
      return "0 or 1";
    case SettingType::Integer:
      text = "a whole number " + std::to_string(min) + ".." + std::to_string(max);
      if (!below.empty()) text += ", or below " + std::to_string(min) + " for " + below;
      break;
    case SettingType::Port:
      text = "a port number 1..65535";
      if (!below.empty()) text += ", or " + below;
      break;
    case SettingType::Choice:
      text = "one of " + Join(choices, " or ");
      break;
    case SettingType::Networks:
      text = "addresses or networks such as 127.0.0.0/8, ::1 (separated by commas)";
      break;
  }
  return text;
}

std::string SettingProblem::Line() const {
  return file + ": [" + section + "] " + key + "=" + value + ": expected " + expected;
}

namespace {

std::string WhatOf(const std::vector<SettingProblem>& problems) {
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += '\n';
    text += p.Line();
  }
  return text;
}

}  // namespace

// The base class is initialized before problems_, so WhatOf reads the list before it is moved
// away.
SettingsError::SettingsError(std::vector<SettingProblem> problems)
    : std::runtime_error(WhatOf(problems)), problems_(std::move(problems)) {}

const SettingValues::Value& SettingValues::At(const std::string& key) const {
  auto it = values_.find(ToLowerAscii(key));
  // Asking for a key that has no row is a mistake in the program, not in the file, hence
  // logic_error.
  if (it == values_.end()) throw std::logic_error("setting not in its table: " + key);
  return it->second;
}

std::string SettingValues::Text(const std::string& key) const {
  return At(key).text;
}

long long SettingValues::Integer(const std::string& key) const {
  // Text that is no number, such as an empty default, reads as 0, which also makes Flag false.
  return ParseInteger(At(key).text).value_or(0);
}

bool SettingValues::IsDefault(const std::string& key) const {
  return At(key).is_default;
}

SettingValues ReadSettingsTable(const std::vector<SettingKey>& table,
                                const std::vector<const IniFile*>& files, IniFile* write_to) {
  SettingValues values;
  std::vector<SettingProblem> problems;
  // Holds pointers into table, which stays unchanged for the whole call.
  std::vector<std::pair<const SettingKey*, std::string>> to_write;
  for (const SettingKey& k : table) {
    std::optional<std::string> read;
    const IniFile* from = nullptr;
    for (const IniFile* f : files) {
      if (f && (read = f->Read(k.section, k.key))) {
        from = f;
        break;
      }
    }
    SettingValues::Value v;
    // An empty value is a key without a value: it gets the default as a missing key does.
    if (!read || read->empty()) {
      v.text = k.make_default ? k.make_default() : k.def;
      v.is_default = true;
      if (k.write_default) to_write.emplace_back(&k, v.text);
    } else if (IsUnset(k, *read)) {
      // Tested before Fits, so an unset text need not be valid for its type: "0" listed as unset
      // for a port gives the default instead of a problem. Defaults themselves are not run through
      // Fits.
      v.text = k.make_default ? k.make_default() : k.def;
      v.is_default = true;
    } else if (!Fits(k, *read)) {
      // A value was read, so from is not null here. The loop goes on, so that one run reports
      // every bad value.
      problems.push_back({from->FileName(), k.section, k.key, *read, k.Expected()});
      continue;
    } else {
      v.text = *read;
    }
    // Stored by key name without its section: within a table, names must differ by more than
    // letter case, or the later row replaces the earlier one.
    values.values_[ToLowerAscii(k.key)] = std::move(v);
  }
  if (!problems.empty()) throw SettingsError(std::move(problems));
  // Written only once the whole file is known to be good.
  if (write_to) {
    for (const auto& [k, text] : to_write) write_to->WriteString(k->section, k->key, text);
  }
  return values;
}

std::optional<long long> ParseInteger(const std::string& text) {
  const std::string t(TrimAny(text, kCSpace));
  if (t.empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(t.c_str(), &end, 10);
  // The first test catches text with no digits, the second a leftover tail: "12x" stops at x and
  // is refused.
  if (end == t.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return n;
}

int ParsePort(const std::string& text, bool zero_ok) {
  const std::optional<long long> n = ParseInteger(text);
  if (!n || *n > 65535 || *n < (zero_ok ? 0 : 1)) {
    throw std::invalid_argument(std::string("expected a port number ") +
                                (zero_ok ? "0..65535" : "1..65535") + ", not \"" + text + "\"");
  }
  // The range check above makes the narrowing to int lossless.
  return static_cast<int>(*n);
}

}  // namespace px
