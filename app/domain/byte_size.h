#pragma once

#include <QString>
#include <QtGlobal>

// "0 B", "1.5 KB", "1024.0 KB", "1.0 MB", "2.3 GB": one decimal from a kilobyte up.
QString formatSize(qint64 bytes);
