// Controls both desktop windows build alike: the coloured top panel, the grids over the
// registry's datasets, the encoding box's names, and reading a port typed into a box.
#pragma once

#include <QString>
#include <initializer_list>
#include <optional>

class QComboBox;
class QLineEdit;
class QTableView;
class QWidget;

namespace px {

class DataSetModel;

// The panel across the top of a window, in the title-bar blue the windows were designed
// against, `height` pixels high. Its children are placed by hand.
QWidget* MakeTopPanel(int height);

// A plain grid over `model`, in the windows' font: no row numbers, one line per row (long texts end
// in an ellipsis), rows as high as the font needs.
QTableView* MakeDataGrid(DataSetModel* model, const QString& object_name);

// Sizes the grid's columns to their contents, then gives each of `fields` that the dataset
// has the width of `chars` average characters.
void FitColumns(QTableView& grid, const DataSetModel& model,
                std::initializer_list<const char*> fields, int chars);

// The three encodings' names, in their order.
void AddCompressionNames(QComboBox& box);

// The box's integer, or nullopt after telling the operator in a message box over `window`
// that it holds none (or one that is no port). A negative number leaves that listener off.
std::optional<int> PortFromBox(QWidget* window, QLineEdit& box);

}  // namespace px
