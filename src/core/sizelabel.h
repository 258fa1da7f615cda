#pragma once

#include <QString>

// A byte count as people read it: "0 B", "1.5 KB", "1024.0 KB", "3.2 GB".
QString sizeLabel(double bytes);
