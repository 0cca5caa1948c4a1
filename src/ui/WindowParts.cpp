/*
 * Builds the widgets the desktop windows share, and sizes, fills or reads them. Panels and grids
 * come back without a parent, so the caller has to place them in a window. FitColumns measures
 * what the model holds at that moment, so it belongs after the grid has been filled.
 */
#include "ui/WindowParts.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QTableView>

#include "soap/Contract.h"
#include "ui/DataSetModel.h"
#include "ui/WindowFont.h"

namespace px {

namespace {

const QColor kActiveCaption(0x99, 0xB4, 0xD1);

}  // namespace

QWidget* MakeTopPanel(int height) {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("TopPanel"));
  panel->setFixedHeight(height);
  // A plain child widget does not paint its palette's background unless asked to; without this the
  // colour set below would not show.
  panel->setAutoFillBackground(true);
  QPalette colours = panel->palette();
  colours.setColor(QPalette::Window, kActiveCaption);
  panel->setPalette(colours);
  return panel;
}

QTableView* MakeDataGrid(DataSetModel* model, const QString& object_name) {
  auto* grid = new QTableView;
  grid->setObjectName(object_name);
  // Set here, not inherited: the row height below is measured before the grid has a parent.
  grid->setFont(WindowFont(8));
  grid->setModel(model);
  grid->verticalHeader()->hide();
  grid->setWordWrap(false);
  grid->horizontalHeader()->setHighlightSections(false);
  // Six pixels more than the font's height: a 13-pixel font gives rows of 19.
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
  return grid;
}

void FitColumns(QTableView& grid, const DataSetModel& model,
                std::initializer_list<const char*> fields, int chars) {
  grid.resizeColumnsToContents();
  // 20 characters averaging 6 pixels come to 128 pixels. The widths are set after the resize
  // above, which would otherwise overwrite them.
  const int width = chars * grid.fontMetrics().averageCharWidth() + 8;
  for (const char* field : fields) {
    const int column = model.ColumnOf(field);
    if (column >= 0) grid.setColumnWidth(column, width);
  }
}

void AddCompressionNames(QComboBox& box) {
  for (TCompression c :
       {TCompression::c_Base64, TCompression::c_Base64_LZ, TCompression::c_Base64_ZLib}) {
    box.addItem(QString::fromLatin1(EnumName(c).data(), EnumName(c).size()));
  }
}

std::optional<int> PortFromBox(QWidget* window, QLineEdit& box) {
  bool is_number = false;
  // "80a", or a number too big for int, clears is_number, while "70000" is a number that fails the
  // range test; each gets its own message.
  const int port = box.text().trimmed().toInt(&is_number);
  if (is_number && port <= 65535) return port;
  QMessageBox::critical(
      window, window->windowTitle(),
      is_number ? QStringLiteral("'%1' is not a valid port number (at most 65535).").arg(box.text())
                : QStringLiteral("'%1' is not a valid integer value.").arg(box.text()));
  box.setFocus();
  return std::nullopt;
}

}  // namespace px
