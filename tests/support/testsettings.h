#pragma once

#include "settings.h"

#include <QString>

namespace quarlo::test {

// The directory of the generated local CA and server certificate.
QString certificateDirectory();

// Settings that trust the local CA and treat "localhost" on `storagePort` as the storage domain.
NetworkSettings localSettings(const QUrl &serviceRoot, int storagePort = 443);

} // namespace quarlo::test
