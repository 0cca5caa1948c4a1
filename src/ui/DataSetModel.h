// DataSetModel: a read-only table model over a DataSet held by value, so that a grid keeps
// showing the rows it was given while the registry behind them is stopped or replaced. The
// window binds it again (SetDataSet) whenever it wants the current rows.
#pragma once

#include <QAbstractTableModel>
#include <string_view>

#include "datapacket/DataSet.h"

namespace px {

class DataSetModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit DataSetModel(QObject* parent = nullptr);

  // Shows these rows in place of the earlier ones.
  void SetDataSet(DataSet data);
  // Shows nothing: the dataset behind the grid is gone.
  void Clear();

  const DataSet& Data() const { return data_; }
  // The column of that field (names compared without case), -1 when there is none.
  int ColumnOf(std::string_view field) const { return data_.FindField(field); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  DataSet data_;
};

}  // namespace px
