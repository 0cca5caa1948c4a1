#include "registry/RouteTable.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "util/Text.h"

namespace px {

namespace {

int Rank(const FieldValue& v) {
  switch (v.Kind()) {
    case FieldValue::ValueKind::Null:
      return 0;
    case FieldValue::ValueKind::Integer:
    case FieldValue::ValueKind::Real:
      return 1;
    case FieldValue::ValueKind::Text:
      return 2;
    case FieldValue::ValueKind::Blob:
      return 3;
  }
  return 0;
}

int Sign(auto a, auto b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An integer against a real without rounding either (a double cannot hold every int64).
int CompareIntegerReal(int64_t i, double r) {
  if (std::isnan(r)) return 1;  // SQLite stores no NaN; keep the order total anyway
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const double whole = std::trunc(r);
  const auto y = static_cast<int64_t>(whole);
  if (i != y) return Sign(i, y);
  return Sign(whole, r);
}

struct SqlLess {
  bool operator()(const FieldValue& a, const FieldValue& b) const {
    return CompareSqlValues(a, b) < 0;
  }
};

bool IsSqlBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

int CompareSqlValues(const FieldValue& a, const FieldValue& b) {
  const int ra = Rank(a), rb = Rank(b);
  if (ra != rb) return Sign(ra, rb);
  using K = FieldValue::ValueKind;
  switch (ra) {
    case 0:
      return 0;
    case 1:
      if (a.Kind() == K::Integer && b.Kind() == K::Integer) return Sign(a.Integer(), b.Integer());
      if (a.Kind() == K::Real && b.Kind() == K::Real) return Sign(a.Real(), b.Real());
      if (a.Kind() == K::Integer) return CompareIntegerReal(a.Integer(), b.Real());
      return -CompareIntegerReal(b.Integer(), a.Real());
    default:
      // std::string compares its bytes as unsigned, as memcmp does.
      return Sign(a.Bytes().compare(b.Bytes()), 0);
  }
}

bool MayReadAsNumber(std::string_view text) {
  while (!text.empty() && IsSqlBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSqlBlank(text.back())) text.remove_suffix(1);
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      return false;
    }
  }
  return digit;
}

RouteTable::RouteTable(RouteRows rows) : rows_(std::move(rows)) {
  // The lookup by name is "select * from FS_ADRESS where GUID in (select GUID from
  // FS_STRUCTURE where lower(NAME) = lower(?))". SQLite runs it by walking the subquery's
  // GUIDs in their sorted order and finding each in FS_ADRESS's primary key index, so it
  // returns the matching instances by GUID, smallest first, each once. A null never equals
  // anything there, so rows with a null GUID or name take no part.
  std::map<FieldValue, const FeatureServerAddress*, SqlLess> by_guid;
  for (const auto& [rowid, row] : rows_.addresses) {
    if (row.guid.IsNull()) continue;
    by_guid.emplace(row.guid, &row.address);
    if (row.guid.Kind() == FieldValue::ValueKind::Text)
      by_text_guid_.emplace(row.guid.Bytes(), row.address);
  }
  // Per folded name, the instances serving it in the order SQLite returns them.
  std::unordered_map<std::string, std::map<FieldValue, const FeatureServerAddress*, SqlLess>>
      serving;
  std::set<FieldValue, SqlLess> names;
  for (const auto& [rowid, row] : rows_.structures) {
    names.insert(row.name);
    if (row.folded_name.IsNull()) continue;
    const auto it = by_guid.find(row.guid);
    if (it == by_guid.end()) continue;
    serving[row.folded_name.AsString()].emplace(it->first, it->second);
  }
  by_folded_name_.reserve(serving.size());
  for (const auto& [folded, instances] : serving) {
    std::vector<FeatureServerAddress>& list = by_folded_name_[folded];
    list.reserve(instances.size());
    for (const auto& [guid, address] : instances) list.push_back(*address);
  }
  // "SELECT distinct NAME FROM FS_STRUCTURE order by NAME": one of each value, in order.
  names_.reserve(names.size());
  for (const auto& name : names) names_.push_back(name.AsString());
}

std::shared_ptr<const RouteTable> RouteTable::Apply(const RouteChange& change) const {
  RouteRows rows = rows_;
  for (int64_t rowid : change.removed_structures) rows.structures.erase(rowid);
  for (int64_t rowid : change.removed_addresses) rows.addresses.erase(rowid);
  for (const auto& [rowid, row] : change.written.structures) rows.structures[rowid] = row;
  for (const auto& [rowid, row] : change.written.addresses) rows.addresses[rowid] = row;
  return std::make_shared<const RouteTable>(std::move(rows));
}

std::vector<FeatureServerAddress> RouteTable::FindByStructure(std::string_view name) const {
  const std::vector<FeatureServerAddress>* serving = Serving(name);
  return serving ? *serving : std::vector<FeatureServerAddress>();
}

const std::vector<FeatureServerAddress>* RouteTable::Serving(std::string_view name) const {
  const auto it = by_folded_name_.find(ToLowerAscii(name));
  return it == by_folded_name_.end() ? nullptr : &it->second;
}

std::shared_ptr<const std::vector<FeatureServerAddress>> ServingFrom(
    std::shared_ptr<const RouteTable> table, std::string_view name) {
  static const std::vector<FeatureServerAddress> kNone;
  const std::vector<FeatureServerAddress>* serving = table->Serving(name);
  return {std::move(table), serving ? serving : &kNone};
}

std::optional<FeatureServerAddress> RouteTable::FindByInstanceText(
    std::string_view instance_guid) const {
  const auto it = by_text_guid_.find(std::string(instance_guid));
  if (it == by_text_guid_.end()) return std::nullopt;
  return it->second;
}

}  // namespace px
