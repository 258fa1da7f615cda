#include "sizelabel.h"

#include <array>
#include <cmath>

QString sizeLabel(double bytes)
{
    static constexpr std::array units{"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    double value = bytes;
    while (value >= 1024 && unit < units.size() - 1) {
        value /= 1024;
        ++unit;
    }
    // Halves round up; the unit is chosen before rounding, so 1048575 B reads "1024.0 KB".
    const QString number = unit == 0 ? QString::number(std::floor(value + 0.5), 'f', 0)
                                     : QString::number(std::floor(value * 10 + 0.5) / 10, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}
