/*
 * Returns a fixed title and the build's version, decoded from UTF-8.
 */
#include "appinfo.h"

#include "buildsettings.h"

QString AppInfo::title() const
{
    return QStringLiteral("鲸梭快传");
}

QString AppInfo::version() const
{
    return QString::fromUtf8(quarlo::build::version);
}
