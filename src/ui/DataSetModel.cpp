/*
 * Answers a Qt view's queries for sizes, cells, headings and flags from one stored DataSet, which
 * changes only inside a model reset.
 */
#include "ui/DataSetModel.h"

namespace px {

DataSetModel::DataSetModel(QObject* parent) : QAbstractTableModel(parent) {}

void DataSetModel::SetDataSet(DataSet data) {
  // The reset pair must enclose the replacement: attached views then drop their old indexes and
  // ask for the sizes again.
  beginResetModel();
  data_ = std::move(data);
  endResetModel();
}

void DataSetModel::Clear() {
  SetDataSet(DataSet{});
}

int DataSetModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and table cells have no children.
  return parent.isValid() ? 0 : static_cast<int>(data_.Rows.size());
}

int DataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(data_.Fields.size());
}

QVariant DataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) {
    return {};
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const DataRow& row = data_.Rows[static_cast<size_t>(index.row())];
  const auto column = static_cast<size_t>(index.column());
  // A row shorter than the field list shows blank cells instead of being read past its end.
  if (column >= row.size()) return {};
  // Text and memo columns alike show their text; the registry stores UTF-8.
  return QString::fromUtf8(row[column].AsString());
}

QVariant DataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) {
    if (section < 0 || section >= columnCount()) return {};
    return QString::fromStdString(data_.Fields[static_cast<size_t>(section)].Name);
  }
  // Row headings count from one: section 0 shows 1.
  return section + 1;
}

Qt::ItemFlags DataSetModel::flags(const QModelIndex& index) const {
  // Selectable for copying a GUID out, never editable: the grids only show the registry.
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace px
