#pragma once
// The system's colours (0x00BBGGRR) as Qt takes them.

#include <QColor>
#include <QString>

#include "foundation/QZ_CommonTypes.h"

inline QColor ToQColor(TColor c) {
  return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

inline QRgb ToRgb(TColor c) { return qRgb(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF)); }

// A style sheet that fills a widget with the colour.
inline QString ColorStyle(TColor c) {
  return QStringLiteral("background-color: %1;").arg(ToQColor(c).name());
}
