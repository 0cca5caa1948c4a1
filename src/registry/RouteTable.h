// The registry's lookups answered from memory. A RouteTable holds the rows of FS_ADRESS and
// FS_STRUCTURE that routing reads, exactly as SQLite stored them (values keep the storage
// class the columns' numeric affinity gave them), and answers FindByStructure,
// FindByInstance and StructureNames the way the registry's SQL does. A table never changes
// once built: a write makes the next table from the current one and its own rows, and the
// registry swaps it in after the write's commit, so a lookup never waits on a writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datapacket/DataSet.h"
#include "registry/FeatureServerRegistry.h"

namespace px {

// One FS_STRUCTURE row.
struct RouteStructureRow {
  FieldValue guid;
  FieldValue name;
  FieldValue folded_name;  // lower(NAME) as SQLite computed it (null for a null name)
};

// One FS_ADRESS row, with its texts as the lookups hand them out.
struct RouteAddressRow {
  FieldValue guid;
  FeatureServerAddress address;
};

// Rows of both tables by their rowid.
struct RouteRows {
  std::map<int64_t, RouteStructureRow> structures;
  std::map<int64_t, RouteAddressRow> addresses;
};

// What one committed write did to the rows: the rowids it deleted, then the rows it holds
// afterwards (a row already present is replaced).
struct RouteChange {
  std::vector<int64_t> removed_structures;
  std::vector<int64_t> removed_addresses;
  RouteRows written;
};

class RouteTable {
 public:
  explicit RouteTable(RouteRows rows);

  // The table after change; this one stays as it is.
  std::shared_ptr<const RouteTable> Apply(const RouteChange& change) const;

  // The instances with a structure row named name, A-Z compared without case, in SQLite's
  // order of their GUIDs (the order the registry's lookup returns them in); empty when none.
  std::vector<FeatureServerAddress> FindByStructure(std::string_view name) const;
  // The same list as this table holds it; null when none.
  const std::vector<FeatureServerAddress>* Serving(std::string_view name) const;

  // The instance stored under exactly this text. Only for texts that SQLite keeps as text
  // when compared with the GUID column (!MayReadAsNumber); a number-like text is matched
  // against numbers by SQLite, which this table does not repeat.
  std::optional<FeatureServerAddress> FindByInstanceText(std::string_view instance_guid) const;

  // Every distinct structure name in SQLite's order of values.
  const std::vector<std::string>& StructureNames() const { return names_; }

  const RouteRows& Rows() const { return rows_; }

 private:
  RouteRows rows_;
  std::unordered_map<std::string, std::vector<FeatureServerAddress>> by_folded_name_;
  std::unordered_map<std::string, FeatureServerAddress> by_text_guid_;
  std::vector<std::string> names_;
};

// The instances of table serving name, held by the table's own reference (an empty list when
// none).
std::shared_ptr<const std::vector<FeatureServerAddress>> ServingFrom(
    std::shared_ptr<const RouteTable> table, std::string_view name);

// SQLite's order of two values under the BINARY collation: null, then numbers by value
// (integers and reals compared exactly), then texts, then blobs, bytes compared unsigned.
int CompareSqlValues(const FieldValue& a, const FieldValue& b);

// Whether a column of numeric affinity could take this text for a number (leading and
// trailing blanks, sign, digits, point, exponent). Errs on the side of "yes".
bool MayReadAsNumber(std::string_view text);

}  // namespace px
