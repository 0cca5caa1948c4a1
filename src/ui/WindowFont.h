// The font of the desktop windows. They were laid out in pixels for Tahoma, which Linux
// does not have; the nearest installed sans-serif face keeps the layout's proportions.
#pragma once

#include <QFont>

namespace px {

// Tahoma when installed, else the closest sans-serif face found, at that point size.
QFont WindowFont(int point_size);

}  // namespace px
