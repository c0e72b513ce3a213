#pragma once

#include "services/lan/host_server_listing_page.h"

#include <QString>
#include <string>
#include <vector>

// The direct children of a folder inside a share, unsorted: sub-folders and regular files with
// their sizes and modification times. Links are not followed and not listed, and neither are
// children that no request could address (names that are not UTF-8 or that hold a "\").
// Takes over the open folder, which must lie inside the share; throws FileSystemError when it
// cannot be read.
std::vector<BrowserEntry> readBrowserFolder(int fd);

// Brings entries read from the folder open at folderFd up to date for the children named,
// which may have been added, removed, renamed or changed since: each is read again, updated in
// place, left out or added at the end, under the rules of readBrowserFolder.
void updateBrowserEntries(
    int folderFd, std::vector<BrowserEntry> &entries, const std::vector<std::string> &names);

// The size and modification time of one file of a file share, following its links. A file
// that has gone since the share started reads as empty and dated at the epoch.
BrowserEntry readBrowserFile(const QString &displayName, const QString &filePath);
