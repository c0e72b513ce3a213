#pragma once

#include <QString>

// Each process keeps its downloads in progress in an area of its own under the download folder:
// folder/spool-NAME/, guarded by the lock file folder/spool-NAME.lock while the process lives.
// The files a crashed process left behind are then told apart from those of a running one.
namespace DownloadSpoolArea {

// This process's area under folder, for one more file in progress; created when needed.
// Throws FileSystemError.
QString acquire(const QString &folder);

// One file in progress is done. The area goes once no file is in progress and nothing is left
// in it; completed files waiting to be saved keep it until they are moved out or the process
// exits.
void release(const QString &folder);

// Removes every area under folder whose process is gone.
void sweepStale(const QString &folder);

} // namespace DownloadSpoolArea
