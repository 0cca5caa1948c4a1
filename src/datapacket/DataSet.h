// TDataSet: a query result held in memory (column descriptions and rows of values). The
// registry store fills it; the data packet writer reads it without knowing about SQLite.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace px {

// Field types a column can be described with. Only some of them can be written into a data
// packet; the others (ftUnknown, ftBytes, ftVarBytes, ftVariant, ftTimeStamp) are left out.
enum class TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftWideString,
  ftLargeint,
  ftVariant,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftWideMemo
};

// One value as SQLite stores it: null, 64-bit integer, real, text (UTF-8) or blob (bytes).
class TFieldValue {
 public:
  enum class TKind { Null, Integer, Real, Text, Blob };

  TFieldValue() = default;
  TFieldValue(std::nullptr_t) {}
  template <typename T>
  requires std::integral<T> TFieldValue(T v)
      : FKind(TKind::Integer), FInteger(static_cast<int64_t>(v)) {}
  template <typename T>
  requires std::floating_point<T> TFieldValue(T v)
      : FKind(TKind::Real), FReal(static_cast<double>(v)) {}
  TFieldValue(std::string v) : FKind(TKind::Text), FBytes(std::move(v)) {}
  TFieldValue(std::string_view v) : FKind(TKind::Text), FBytes(v) {}
  TFieldValue(const char* v) : FKind(TKind::Text), FBytes(v) {}

  static TFieldValue Blob(std::string bytes) {
    TFieldValue r(std::move(bytes));
    r.FKind = TKind::Blob;
    return r;
  }

  TKind Kind() const { return FKind; }
  bool IsNull() const { return FKind == TKind::Null; }
  int64_t Integer() const { return FInteger; }
  double Real() const { return FReal; }
  // The text of a Text value or the bytes of a Blob value.
  const std::string& Bytes() const { return FBytes; }

  // The value as text: integers in decimal, reals in their shortest general form with "."
  // as decimal point, text and blobs as they are, null as an empty text.
  std::string AsString() const {
    switch (FKind) {
      case TKind::Null:
        return {};
      case TKind::Integer:
        return std::to_string(FInteger);
      case TKind::Real:
        return FormatReal(FReal);
      case TKind::Text:
      case TKind::Blob:
        return FBytes;
    }
    return {};
  }

  bool operator==(const TFieldValue& o) const {
    if (FKind != o.FKind) return false;
    switch (FKind) {
      case TKind::Null:
        return true;
      case TKind::Integer:
        return FInteger == o.FInteger;
      case TKind::Real:
        return FReal == o.FReal;
      default:
        return FBytes == o.FBytes;
    }
  }

  // 15 significant digits, exponent written without "+" and leading zeros ("1E20", "1E-5").
  static std::string FormatReal(double v) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15G", v);
    std::string s(buf);
    auto e = s.find('E');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    std::string sign;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      if (exp[0] == '-') sign = "-";
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "E" + sign + exp;
  }

 private:
  TKind FKind = TKind::Null;
  int64_t FInteger = 0;
  double FReal = 0;
  std::string FBytes;
};

// Description of one column. Size: the width of string types, the scale of ftBCD and
// ftFMTBcd. Precision: the total digits of ftBCD and ftFMTBcd. DeclType: the type the
// column was declared with in the database, empty when it has none.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  int Size = 0;
  int Precision = 0;
  std::string DeclType;
};

using TRow = std::vector<TFieldValue>;

struct TDataSet {
  std::vector<TFieldDef> Fields;
  std::vector<TRow> Rows;  // each row has one value per field, in field order

  static bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
      if (x != y) return false;
    }
    return true;
  }

  // Index of the first field of that name (ASCII letters compared without case), or -1.
  int FindField(std::string_view name) const {
    for (size_t i = 0; i < Fields.size(); ++i) {
      const std::string& n = Fields[i].Name;
      if (SameTextAscii(n, name)) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace px
