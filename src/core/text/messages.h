#pragma once

#include "quarlo_core_export.h"

#include <QString>

namespace quarlo {
class CardInfo;
}

// The messages that the desktop program and the command line both show, each written once.
namespace quarlo::messages {

// The access card code is empty or blank.
QUARLO_CORE_EXPORT QString enterCardCode();
// An answer lacks a member it must carry.
QUARLO_CORE_EXPORT QString malformedResponse();
// A status poll failed; the task is polled again at the next tick.
QUARLO_CORE_EXPORT QString pollFailed(const QString &reason);
// A hand-off of a task that is not ready, or not this card's.
QUARLO_CORE_EXPORT QString taskNotDownloadable();
// A hand-off (or a file number) that names no file of the ready task.
QUARLO_CORE_EXPORT QString noSuchFile();
// A hand-off's files are being queued.
QUARLO_CORE_EXPORT QString handoffStarted(qsizetype fileCount);
// A past task opened from the history: its files are being queued.
QUARLO_CORE_EXPORT QString pastTaskStarted(qsizetype fileCount);
// Under a failed extraction's error: whom to ask.
QUARLO_CORE_EXPORT QString contactMerchant();
// The Documents folder could not be found.
QUARLO_CORE_EXPORT QString saveFolderUnavailable(const QString &reason);
// The folder downloads are saved into.
QUARLO_CORE_EXPORT QString savedTo(const QString &folder);
// The card has no past extractions.
QUARLO_CORE_EXPORT QString noHistory();
// "剩余 9 次 · …" from the card's quota_remain ("-" when there is none).
QUARLO_CORE_EXPORT QString cardQuota(const CardInfo &card);
// "到期：yyyy-MM-dd HH:mm" in local time from the card's expire_at (milliseconds since the
// epoch); empty when expire_at is not a number or lies outside the dates a clock can show.
QUARLO_CORE_EXPORT QString cardExpiry(const CardInfo &card);

} // namespace quarlo::messages
