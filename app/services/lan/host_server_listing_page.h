#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One row of a share's browser page.
struct BrowserEntry
{
    // The entry's last name (folder shares) or display name (file shares), in UTF-8.
    std::string name;
    bool isDirectory = false;
    std::uint64_t size = 0;
    // Last modification, in seconds since the epoch.
    std::int64_t modifiedSecs = 0;

    friend bool operator==(const BrowserEntry &, const BrowserEntry &) = default;
};

// What one page shows: the folder at relativePath (empty for the top level) and its entries.
struct BrowserPage
{
    QString sessionId;
    // The selection's label, the page's name at the top level.
    QString displayName;
    // The validated names of the folder being shown, outermost first.
    QStringList relativePath;
    std::vector<BrowserEntry> entries;
};

// Folders first, then by name compared in lower case, character code by character code.
void sortBrowserEntries(std::vector<BrowserEntry> &entries);

// The page's HTML, built in one pass into one buffer.
std::string renderBrowser(const BrowserPage &page);

// A size for people: "1023 B", "1.0 KB", "1.5 MB", "2.0 GB" (one decimal, nearest, halves up).
std::string formatBytes(std::uint64_t bytes);

// Appends UTF-8 text as HTML text: "&", "<" and ">" become references, and for an attribute
// value in double quotes the quote as well.
void appendHtmlText(std::string &out, std::string_view text);
void appendHtmlAttribute(std::string &out, std::string_view text);

// Appends UTF-8 text as a URL query component: letters, digits and - _ . ! ~ * ' ( ) stay,
// a space becomes "+", every other byte a percent escape.
void appendQueryComponent(std::string &out, std::string_view text);

// The local date and time as "YYYY-MM-DD HH:MM:SS".
std::string formatModified(std::int64_t secsSinceEpoch);
