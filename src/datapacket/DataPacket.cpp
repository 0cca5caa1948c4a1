/*
 * Turns a dataset into a DATAPACKET XML document. TypeInfo decides both how a column is described
 * in its FIELD and by which rule its values are written; a type it does not list drops the column
 * from both parts. DataSetToXML collects the columns it can write, emits their metadata, then
 * sends the non-null values of the rows through ValueText, which uses the As... readers to bring
 * SQLite's loosely typed values to the column's type and then formats them. A reader that cannot
 * interpret a value throws, and no document is returned.
 */
#include "datapacket/DataPacket.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "codec/PayloadCodec.h"
#include "util/Text.h"

namespace px {

namespace {

// How a column's values are written into a ROW.
enum class ValueRule { Text, Decimal, Boolean, Number, DateTime, Time, Blob, Memo, None };

// Width and Fixed both write a WIDTH attribute, so a type may set at most one of them.
struct FieldTypeInfo {
  const char* FieldType;
  const char* SubType;  // nullptr: no SUBTYPE
  bool Width;           // WIDTH = field size
  bool Fixed;           // WIDTH = precision, DECIMALS = field size
  ValueRule Rule;
};

// An empty result is the only test for leaving a column out. kWideMemo is listed with the rule
// None: its FIELD is written, but its values never are.
std::optional<FieldTypeInfo> TypeInfo(FieldType t) {
  using enum FieldType;
  switch (t) {
    case kString:
      return FieldTypeInfo{"string", nullptr, true, false, ValueRule::Text};
    case kWideString:
      return FieldTypeInfo{"string.uni", nullptr, true, false, ValueRule::Text};
    case kGuid:
      return FieldTypeInfo{"string", "Guid", true, false, ValueRule::Text};
    case kSmallint:
    case kWord:
      return FieldTypeInfo{"i2", nullptr, false, false, ValueRule::Decimal};
    case kInteger:
    case kAutoInc:
      return FieldTypeInfo{"i4", nullptr, false, false, ValueRule::Decimal};
    case kLargeint:
      return FieldTypeInfo{"i8", nullptr, false, false, ValueRule::Decimal};
    case kBoolean:
      return FieldTypeInfo{"boolean", nullptr, false, false, ValueRule::Boolean};
    case kFloat:
      return FieldTypeInfo{"r8", nullptr, false, false, ValueRule::Number};
    case kCurrency:
      return FieldTypeInfo{"r8", "Money", false, false, ValueRule::Number};
    case kBCD:
      return FieldTypeInfo{"fixed", nullptr, false, true, ValueRule::Number};
    case kFMTBcd:
      return FieldTypeInfo{"fixedFMT", nullptr, false, true, ValueRule::Number};
    case kDate:
      return FieldTypeInfo{"date", nullptr, false, false, ValueRule::DateTime};
    case kTime:
      return FieldTypeInfo{"time", nullptr, false, false, ValueRule::Time};
    case kDateTime:
      return FieldTypeInfo{"dateTime", nullptr, false, false, ValueRule::DateTime};
    case kBlob:
      return FieldTypeInfo{"bin.hex", "Binary", false, false, ValueRule::Blob};
    case kMemo:
      return FieldTypeInfo{"bin.hex", "Text", false, false, ValueRule::Memo};
    case kGraphic:
      return FieldTypeInfo{"bin.hex", "Graphics", false, false, ValueRule::Blob};
    case kWideMemo:
      return FieldTypeInfo{"bin.hex", "WideText", false, false, ValueRule::None};
    default:
      return std::nullopt;
  }
}

void Attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += XmlEscape(value);
  out += '"';
}

// Numbers, booleans and dates in text columns may carry XML white space around them.
std::string Trimmed(std::string_view s) {
  return std::string(TrimAny(s, kXmlSpace));
}

// Reals are cut toward zero (-2.7 gives -2). Text must be an integer from end to end, apart from
// outer white space: "12" passes, "12.0" and an empty text throw.
int64_t AsInteger(const FieldValue& v) {
  switch (v.Kind()) {
    case FieldValue::ValueKind::Integer:
      return v.Integer();
    case FieldValue::ValueKind::Real: {
      double d = std::trunc(v.Real());
      // 2^63 is exact as a double while the largest int64_t is not, hence the strict upper bound.
      // The negated form also turns NaN away, and it keeps the cast below defined.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw std::runtime_error("'" + v.AsString() + "' is not a valid integer value");
      return static_cast<int64_t>(d);
    }
    default: {
      std::string t = Trimmed(v.Bytes());
      int64_t r = 0;
      const char* b = t.data();
      // std::from_chars does not accept a leading plus sign.
      if (!t.empty() && t[0] == '+') ++b;
      auto [p, ec] = std::from_chars(b, t.data() + t.size(), r);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        throw std::runtime_error("'" + v.Bytes() + "' is not a valid integer value");
      return r;
    }
  }
}

bool AsBoolean(const FieldValue& v) {
  switch (v.Kind()) {
    case FieldValue::ValueKind::Integer:
      return v.Integer() != 0;
    case FieldValue::ValueKind::Real:
      return v.Real() != 0;
    default: {
      const std::string t = Trimmed(v.Bytes());
      if (EqualsNoCaseAscii(t, "TRUE")) return true;
      if (EqualsNoCaseAscii(t, "FALSE")) return false;
      // Other text counts as a number, so "2" is true and "0" false; the error is raised anew to
      // name the boolean type.
      try {
        return AsInteger(v) != 0;
      } catch (const std::runtime_error&) {
        throw std::runtime_error("'" + v.Bytes() + "' is not a valid boolean value");
      }
    }
  }
}

// A point in time broken into its parts. A value with only a time of day lies on the zero
// date 1899-12-30, as time-only values always have.
struct TStamp {
  int64_t Year = 1899;
  int Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, MSec = 0;
};

TStamp FromEpochMs(int64_t ms) {
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // Division rounds toward zero, so times before 1970 need a step back: -1 ms gives rest -1 and
  // day 0, corrected to 86399999 and day -1, that is 1969-12-31 23:59:59.999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // Years are counted from 1 March here, which puts the leap day last, in eras of 400 years or
  // 146097 days. For ms = 0, days is 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1,
  // month 1 and year 369 + 1600 + 1 = 1970. The extra year is for January and February, which end
  // a March-based year.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  TStamp s;
  s.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  s.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  s.Year = yoe + era * 400 + (s.Month <= 2 ? 1 : 0);
  s.Hour = static_cast<int>(rest / 3600000);
  s.Minute = static_cast<int>(rest / 60000 % 60);
  s.Second = static_cast<int>(rest / 1000 % 60);
  s.MSec = static_cast<int>(rest % 1000);
  return s;
}

// out is set only on success, so a failed read leaves the caller's value as it was.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int r = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    r = r * 10 + (s[i] - '0');
  }
  out = r;
  return true;
}

// m must be 1 to 12, as it indexes the table; AsStamp tests the month before it calls.
int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Time of day "HH:MM[:SS[.fff]]" from pos to the end.
bool ParseTime(std::string_view s, size_t pos, TStamp& t) {
  // A colon in the second place means a one-digit hour, so "9:05" is read like "09:05".
  size_t hourLen = (pos + 1 < s.size() && s[pos + 1] == ':') ? 1 : 2;
  if (!Digits(s, pos, hourLen, t.Hour)) return false;
  pos += hourLen;
  if (pos >= s.size() || s[pos] != ':' || !Digits(s, pos + 1, 2, t.Minute)) return false;
  pos += 3;
  if (pos < s.size()) {
    if (s[pos] != ':' || !Digits(s, pos + 1, 2, t.Second)) return false;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != '.' || pos + 1 >= s.size()) return false;
      int ms = 0, digits = 0;
      for (++pos; pos < s.size(); ++pos) {
        if (s[pos] < '0' || s[pos] > '9') return false;
        // Digits after the third are checked but dropped, without rounding; shorter fractions are
        // filled up below. ".5" gives 500 and ".1239" gives 123.
        if (digits < 3) ms = ms * 10 + (s[pos] - '0'), ++digits;
      }
      while (digits++ < 3) ms *= 10;
      t.MSec = ms;
    }
  }
  // Digits lets through values up to 99, so the ranges are tested here; "24:00" is refused.
  return t.Hour < 24 && t.Minute < 60 && t.Second < 60;
}

// Date and time as SQLite keeps them: text "YYYY-MM-DD[( |T)HH:MM[:SS[.fff]]]" or
// "HH:MM[:SS[.fff]]", an integer of Unix seconds, or a real Julian day number.
TStamp AsStamp(const FieldValue& v) {
  switch (v.Kind()) {
    case FieldValue::ValueKind::Integer:
      // The bound is the largest int64_t divided by 1000, so the multiplication cannot overflow.
      // Leaving the switch by break leads to the throw at the end.
      if (v.Integer() > 9223372036854775LL || v.Integer() < -9223372036854775LL) break;
      return FromEpochMs(v.Integer() * 1000);
    case FieldValue::ValueKind::Real: {
      // 2440587.5 is the Julian day of 1970-01-01 00:00, so 2440588.0 becomes 43200000 ms, noon of
      // that day. Rounding absorbs the small errors of the fraction.
      double ms = std::round((v.Real() - 2440587.5) * 86400000.0);
      // Keeps the cast within int64_t; NaN fails the test as well.
      if (!(std::fabs(ms) < 9.2e18)) break;
      return FromEpochMs(static_cast<int64_t>(ms));
    }
    default: {
      std::string s = Trimmed(v.Bytes());
      TStamp t;
      int y = 0;
      // Hyphens in the fifth and eighth places choose the date form, and such text is not tried as
      // a time afterwards. Other text has to be a bare time and keeps the default date of TStamp.
      if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
        if (Digits(s, 0, 4, y) && Digits(s, 5, 2, t.Month) && Digits(s, 8, 2, t.Day) &&
            t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= DaysInMonth(y, t.Month)) {
          t.Year = y;
          // A date alone means midnight, from the defaults of TStamp.
          if (s.size() == 10) return t;
          if ((s[10] == ' ' || s[10] == 'T') && ParseTime(s, 11, t)) return t;
        }
      } else if (ParseTime(s, 0, t)) {
        return t;
      }
      break;
    }
  }
  throw std::runtime_error("'" + v.AsString() + "' is not a valid date and time");
}

// Milliseconds are dropped, not rounded: "2024-03-05 7:08:09.900" comes out as
// "2024-03-05T07:08:09".
std::string DateTimeText(const TStamp& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(t.Year),
                t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return buf;
}

// Milliseconds follow the seconds with no separator: 09:05:07.25 becomes "09:05:07250".
std::string TimeText(const TStamp& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%03d", t.Hour, t.Minute, t.Second, t.MSec);
  return buf;
}

// The attribute value of one non-null value, or nothing when the rule writes none.
std::optional<std::string> ValueText(const FieldDef& f, const FieldValue& v, bool blobPack) {
  auto info = TypeInfo(f.DataType);
  if (!info) return std::nullopt;
  // An empty blob gets no attribute, so in the packet it looks the same as null.
  auto blobText = [&](const std::string& bytes) -> std::optional<std::string> {
    if (bytes.empty()) return std::nullopt;
    return blobPack ? PackZlibFramed(bytes) : bytes;
  };
  switch (info->Rule) {
    case ValueRule::Text:
      return v.AsString();
    case ValueRule::Decimal:
      return std::to_string(AsInteger(v));
    case ValueRule::Boolean:
      return AsBoolean(v) ? "TRUE" : "FALSE";
    case ValueRule::Number: {
      // Brings a decimal comma to a point, whether it comes from stored text or from the C locale
      // that snprintf follows.
      std::string s = v.AsString();
      for (char& c : s)
        if (c == ',') c = '.';
      return s;
    }
    case ValueRule::DateTime:
      return DateTimeText(AsStamp(v));
    case ValueRule::Time:
      return TimeText(AsStamp(v));
    case ValueRule::Blob:
      return blobText(v.AsString());
    case ValueRule::Memo: {
      std::string s = v.AsString();
      // Short memos stay plain text even when packing is on. The limit counts code points, not
      // bytes, so 19 two-byte letters still count as short. An empty memo gives an empty
      // attribute, unlike an empty blob.
      if (CodePointCount(s) < 20) return s;
      return blobText(s);
    }
    case ValueRule::None:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Working byte by byte is enough for UTF-8, since these four characters never occur inside a
// multi-byte sequence. The apostrophe stays as it is, so attribute values must stand in double
// quotes, as Attr writes them.
std::string XmlEscape(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        r += "&amp;";
        break;
      case '<':
        r += "&lt;";
        break;
      case '>':
        r += "&gt;";
        break;
      case '"':
        r += "&quot;";
        break;
      default:
        r += c;
    }
  }
  return r;
}

std::string DataSetToXML(const DataSet& DataSet, bool AutoBlobPack, bool PackPacket) {
  std::string doc = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DATAPACKET";
  Attr(doc, "version", "2.0");
  Attr(doc, "AutoBlobPack", AutoBlobPack ? "true" : "false");
  doc += ">\r\n\t<METADATA>";

  // The pointers refer into DataSet.Fields, which stays unchanged during the call. This list sets
  // the order of both the FIELD elements and the attributes in a ROW.
  std::vector<const FieldDef*> written;
  for (const FieldDef& f : DataSet.Fields)
    if (TypeInfo(f.DataType)) written.push_back(&f);

  if (written.empty()) {
    doc += "\r\n\t\t<FIELDS/>";
  } else {
    doc += "\r\n\t\t<FIELDS>";
    for (const FieldDef* f : written) {
      FieldTypeInfo info = *TypeInfo(f->DataType);
      doc += "\r\n\t\t\t<FIELD";
      Attr(doc, "attrname", f->Name);
      Attr(doc, "fieldtype", info.FieldType);
      if (info.SubType) Attr(doc, "SUBTYPE", info.SubType);
      if (info.Width) Attr(doc, "WIDTH", std::to_string(f->Size));
      if (info.Fixed) {
        Attr(doc, "WIDTH", std::to_string(f->Precision));
        Attr(doc, "DECIMALS", std::to_string(f->Size));
      }
      doc += "/>";
    }
    doc += "\r\n\t\t</FIELDS>";
  }
  doc += "\r\n\t</METADATA>";

  // Each FIELD takes its value from the first column of its name, as a lookup by name
  // does; a name met twice therefore yields one attribute, not a duplicate.
  std::vector<int> source;
  // The lookup cannot give -1, because the names come from the same Fields. It ignores case: with
  // columns "ID" and "id", both take the value of "ID".
  for (const FieldDef* f : written) source.push_back(DataSet.FindField(f->Name));

  if (DataSet.Rows.empty()) {
    doc += "\r\n\t<ROWDATA/>";
  } else {
    doc += "\r\n\t<ROWDATA>";
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const DataRow& row : DataSet.Rows) {
      attrs.clear();
      for (size_t i = 0; i < written.size(); ++i) {
        const size_t col = static_cast<size_t>(source[i]);
        // A row shorter than the field list counts as null in the places it lacks.
        if (col >= row.size() || row[col].IsNull()) continue;
        // The type comes from the column that supplies the value, which for a repeated name may
        // differ from the type of written[i].
        auto text = ValueText(DataSet.Fields[col], row[col], AutoBlobPack);
        if (!text) continue;
        const std::string& name = written[i]->Name;
        // The comparison here is exact, since XML names are case-sensitive: "ID" and "id" stay two
        // attributes, while two columns named "ID" share one.
        auto it = std::find_if(attrs.begin(), attrs.end(),
                               [&](const auto& a) { return a.first == name; });
        if (it != attrs.end())
          it->second = std::move(*text);
        else
          attrs.emplace_back(name, std::move(*text));
      }
      // A row without any value still gives an empty ROW, so the number of rows is kept.
      doc += "\r\n\t\t<ROW";
      for (const auto& [name, value] : attrs) Attr(doc, name, value);
      doc += "/>";
    }
    doc += "\r\n\t</ROWDATA>";
  }
  doc += "\r\n</DATAPACKET>";

  // Blobs that were packed one by one are packed again here as part of the document.
  if (PackPacket) return PackZlibFramed(doc);
  return doc;
}

}  // namespace px
