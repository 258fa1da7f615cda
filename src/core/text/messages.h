#pragma once

#include <QString>

namespace quarlo {
class CardInfo;
}

// The messages that the desktop program and the command line both show, each written once.
namespace quarlo::messages {

// The access card code is empty or blank.
QString enterCardCode();
// An answer lacks a member it must carry.
QString malformedResponse();
// A status poll failed; the task is polled again at the next tick.
QString pollFailed(const QString &reason);
// A hand-off of a task that is not ready, or not this card's.
QString taskNotDownloadable();
// A hand-off (or a file number) that names no file of the ready task.
QString noSuchFile();
// A hand-off's files are being queued.
QString handoffStarted(qsizetype fileCount);
// A past task opened from the history: its files are being queued.
QString pastTaskStarted(qsizetype fileCount);
// Under a failed extraction's error: whom to ask.
QString contactMerchant();
// The Documents folder could not be found.
QString saveFolderUnavailable(const QString &reason);
// The folder downloads are saved into.
QString savedTo(const QString &folder);
// The card has no past extractions.
QString noHistory();
// "剩余 9 次 · …" from the card's quota_remain ("-" when there is none).
QString cardQuota(const CardInfo &card);
// "到期：yyyy-MM-dd HH:mm" in local time from the card's expire_at (milliseconds since the
// epoch); empty when expire_at is not a number or lies outside the dates a clock can show.
QString cardExpiry(const CardInfo &card);

} // namespace quarlo::messages
