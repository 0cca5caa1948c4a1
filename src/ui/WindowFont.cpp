#include "ui/WindowFont.h"

#include <QFontDatabase>
#include <QStringList>

namespace px {

QFont WindowFont(int point_size) {
  // Ordered by how close their widths come to Tahoma's: the layout's fixed boxes were sized
  // for it, and a wider face would clip the captions.
  static const char* const kNearest[] = {"Tahoma",    "Liberation Sans", "Arimo",       "Arial",
                                         "Noto Sans", "DejaVu Sans",     "Nimbus Sans", "FreeSans"};
  const QStringList installed = QFontDatabase::families();
  QFont font;
  font.setStyleHint(QFont::SansSerif);
  for (const char* family : kNearest) {
    if (installed.contains(QString::fromLatin1(family), Qt::CaseInsensitive)) {
      font.setFamily(QString::fromLatin1(family));
      break;
    }
  }
  font.setPointSize(point_size);
  return font;
}

}  // namespace px
