/*
 * Copies an open query's remaining rows into a DataSet of string fields, looking each value up by
 * its column name.
 */
#include "db/QueryRows.h"

#include <string>
#include <vector>

namespace px::desk {

DataSet ReadRows(DbQuery& query) {
  DataSet data;
  const std::vector<std::string> names = query.FieldNames();
  for (const std::string& name : names) {
    data.Fields.push_back(FieldDef{name, FieldType::kString, 0, 0, ""});
  }
  for (; !query.Eof(); query.Next()) {
    DataRow row;
    row.reserve(names.size());
    for (const std::string& name : names) {
      // The null test comes first so that NULL and empty text stay distinct.
      if (query.FieldIsNull(name)) {
        row.emplace_back();
      } else {
        row.emplace_back(query.FieldText(name));
      }
    }
    data.Rows.push_back(std::move(row));
  }
  return data;
}

}  // namespace px::desk
