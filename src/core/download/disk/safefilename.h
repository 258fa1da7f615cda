#pragma once

#include <QString>

namespace quarlo {

// A non-empty name of at most 150 UTF-16 units that Windows can create and that shows as what it
// is: no control, direction-control, invisible or reserved characters (each becomes "_"), no
// surrounding white space, no trailing dots or spaces, no device name.
QString safeFileName(const QString &name);

// The longest prefix of text, ending on a character boundary, whose UTF-8 form fits maxBytes.
QString cutToUtf8Bytes(const QString &text, qsizetype maxBytes);

// The name to create locally: safeFileName, and on systems that measure names in bytes (every one
// but Windows, 255 bytes on Linux) short enough that the name plus ".part" still fits.
QString localFileName(const QString &name);

} // namespace quarlo
