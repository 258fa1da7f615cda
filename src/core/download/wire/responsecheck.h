#pragma once

#include "responsereader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <optional>

namespace quarlo {

// What an attempt does with a final response of the storage server.
enum class ResponseVerdict {
    receiveBody, // the response carries exactly the missing bytes
    complete,    // nothing is missing: the server confirmed that the temporary file is whole
};

// The one value of a header that is read as one value (none when absent). Receiving it more than
// once fails with NetworkFailure (protocol), as an HTTP client does.
std::optional<QByteArray> singleHeader(const QList<QByteArray> &values, QByteArrayView name);

// The checks of a final response (not a redirect) against the job: `received` bytes are in the
// temporary file, `size` is the file's expected length (0 <= received <= size). Pure: decides from
// the status and the headers (names in lower case) alone.
//
// Fails with the DownloadFailure the user sees (refused, busy, unexpected status, range not
// confirmed, length changed, encoding), or with NetworkFailure (protocol) for a header given more
// than once where one value is read and for a content length that is no number.
//
// With `end` (exclusive, below `size`), the bytes from `received` to `end` were asked for as a
// closed range: the answer must be a 206 of exactly that range of the file's size, whatever
// `received` is.
ResponseVerdict checkStorageResponse(int status, const ResponseReader::Headers &headers, qint64 received,
                                     qint64 size, qint64 end = -1);

} // namespace quarlo
