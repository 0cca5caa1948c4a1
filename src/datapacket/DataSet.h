// DataSet: a query result held in memory (column descriptions and rows of values). The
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

#include "util/Text.h"

namespace px {

// Field types a column can be described with. Only some of them can be written into a data
// packet; the others (kUnknown, kBytes, kVarBytes, kVariant, kTimeStamp) are left out.
enum class FieldType {
  kUnknown,
  kString,
  kSmallint,
  kInteger,
  kWord,
  kBoolean,
  kFloat,
  kCurrency,
  kBCD,
  kDate,
  kTime,
  kDateTime,
  kBytes,
  kVarBytes,
  kAutoInc,
  kBlob,
  kMemo,
  kGraphic,
  kWideString,
  kLargeint,
  kVariant,
  kGuid,
  kTimeStamp,
  kFMTBcd,
  kWideMemo
};

// One value as SQLite stores it: null, 64-bit integer, real, text (UTF-8) or blob (bytes).
class FieldValue {
 public:
  enum class ValueKind { Null, Integer, Real, Text, Blob };

  FieldValue() = default;
  FieldValue(std::nullptr_t) {}
  template <typename T>
  requires std::integral<T> FieldValue(T v)
      : kind_(ValueKind::Integer), integer_(static_cast<int64_t>(v)) {}
  template <typename T>
  requires std::floating_point<T> FieldValue(T v)
      : kind_(ValueKind::Real), real_(static_cast<double>(v)) {}
  FieldValue(std::string v) : kind_(ValueKind::Text), bytes_(std::move(v)) {}
  FieldValue(std::string_view v) : kind_(ValueKind::Text), bytes_(v) {}
  FieldValue(const char* v) : kind_(ValueKind::Text), bytes_(v) {}

  static FieldValue Blob(std::string bytes) {
    FieldValue r(std::move(bytes));
    r.kind_ = ValueKind::Blob;
    return r;
  }

  ValueKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == ValueKind::Null; }
  int64_t Integer() const { return integer_; }
  double Real() const { return real_; }
  // The text of a Text value or the bytes of a Blob value.
  const std::string& Bytes() const { return bytes_; }

  // The value as text: integers in decimal, reals in their shortest general form with "."
  // as decimal point, text and blobs as they are, null as an empty text.
  std::string AsString() const {
    switch (kind_) {
      case ValueKind::Null:
        return {};
      case ValueKind::Integer:
        return std::to_string(integer_);
      case ValueKind::Real:
        return FormatReal(real_);
      case ValueKind::Text:
      case ValueKind::Blob:
        return bytes_;
    }
    return {};
  }

  bool operator==(const FieldValue& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
      case ValueKind::Null:
        return true;
      case ValueKind::Integer:
        return integer_ == o.integer_;
      case ValueKind::Real:
        return real_ == o.real_;
      default:
        return bytes_ == o.bytes_;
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
  ValueKind kind_ = ValueKind::Null;
  int64_t integer_ = 0;
  double real_ = 0;
  std::string bytes_;
};

// Description of one column. Size: the width of string types, the scale of kBCD and
// kFMTBcd. Precision: the total digits of kBCD and kFMTBcd. DeclType: the type the
// column was declared with in the database, empty when it has none.
struct FieldDef {
  std::string Name;
  FieldType DataType = FieldType::kUnknown;
  int Size = 0;
  int Precision = 0;
  std::string DeclType;
};

using DataRow = std::vector<FieldValue>;

struct DataSet {
  std::vector<FieldDef> Fields;
  std::vector<DataRow> Rows;  // each row has one value per field, in field order

  // Index of the first field of that name (ASCII letters compared without case), or -1.
  int FindField(std::string_view name) const {
    for (size_t i = 0; i < Fields.size(); ++i) {
      const std::string& n = Fields[i].Name;
      if (EqualsNoCaseAscii(n, name)) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace px
