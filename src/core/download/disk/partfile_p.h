#pragma once

// What the platforms' file layers (partfile_unix.cpp, partfile_win.cpp) share with the rules
// of partfile.cpp.

#include "errors.h"

#include <QString>

namespace quarlo::partfile {

// Someone who can write the save folder can spoil a download; what they must not do is lead it
// elsewhere. The planted thing is left as it is, and the download is not retried.
DownloadFailure plantedFolder();
DownloadFailure plantedPart();
// The text of a write that wrote nothing.
QString nothingWritten();

} // namespace quarlo::partfile
