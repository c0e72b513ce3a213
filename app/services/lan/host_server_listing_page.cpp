/*
 * Builds a share's browser page as one HTML string. The page template is loaded once and cut at
 * its markers into four pieces; renderBrowser writes these in turn, with the page name, the
 * selection bar, the parent link and a row for each entry between them. Names go through HTML or
 * query escaping according to where they land. Rows come out in the order given, so the entries
 * have to be sorted before the render.
 */
#include "services/lan/host_server_listing_page.h"

#include "host_server_page_assets.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <numeric>
#include <stdexcept>

namespace {

constexpr std::string_view styleMarker = "<!--@style-->";
constexpr std::string_view scriptMarker = "<!--@script-->";
// Stands in the page twice, for the title and then the heading, both ahead of the entries marker.
constexpr std::string_view pageNameMarker = "<!--@page-name-->";
constexpr std::string_view entriesMarker = "<!--@entries-->";

// Room for one row, its markup with a name of usual length and its detail line, so a large
// folder's page is mostly built without the buffer growing.
constexpr std::size_t rowMarkupBytes = 128;

// The bar carries what every file's download URL starts with; the page script builds each file
// row's controls and URL from it, so that the server sends a row as little more than its name.
constexpr std::string_view selectionBarStart = "<div class=\"selection-bar\" data-download=\"";
// Begins by closing the data-download attribute that selectionBarStart leaves open; the download
// URL prefix is written between the two.
constexpr std::string_view selectionBarEnd
    = "\"><label><input type=\"checkbox\" id=\"select-all\"> Select all "
      "files</label><button type=\"button\" id=\"download-selected\" disabled>Download "
      "selected</button></div>\n";

// The page file with its style sheet and script inlined, cut where the server writes.
struct PageTemplate
{
    std::string beforeTitle;
    std::string beforeHeading;
    std::string beforeEntries;
    std::string afterEntries;
};

// Replaces the first occurrence and leaves later ones alone. A missing marker throws, so a page
// without its style or script is not served.
std::string replaceOnce(std::string_view text, std::string_view marker, std::string_view with)
{
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos)
        throw std::logic_error("The page template lacks a marker");
    std::string result(text.substr(0, at));
    result += with;
    result += text.substr(at + marker.size());
    return result;
}

PageTemplate loadPageTemplate()
{
    // The style sheet and script go in before the cut, so that their text is simply part of the
    // pieces.
    const std::string page = replaceOnce(
        replaceOnce(hostserverpage::listingHtml, styleMarker, hostserverpage::listingCss),
        scriptMarker, hostserverpage::listingJs);
    std::vector<std::string> pieces;
    std::size_t from = 0;
    // Each search starts behind the marker found before it, so the name marker, listed twice,
    // matches its two places in turn. Markers in another order in the page make this throw.
    for (const std::string_view marker : {pageNameMarker, pageNameMarker, entriesMarker}) {
        const std::size_t at = page.find(marker, from);
        if (at == std::string::npos)
            throw std::logic_error("The page template lacks a marker");
        pieces.push_back(page.substr(from, at - from));
        from = at + marker.size();
    }
    // Three markers give four pieces; the last is the rest of the page after the rows.
    pieces.push_back(page.substr(from));
    return {pieces[0], pieces[1], pieces[2], pieces[3]};
}

const PageTemplate &pageTemplate()
{
    // Loaded on the first call, with concurrent first callers waiting for it. If loading throws,
    // the next call tries again.
    static const PageTemplate loaded = loadPageTemplate();
    return loaded;
}

void appendNumber(std::string &out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, result.ptr);
}

// The value must lie between 0 and 99: 7 gives "07", while 100 would give ":" as its first
// character.
void appendTwoDigits(std::string &out, int value)
{
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

void appendModified(std::string &out, std::int64_t secsSinceEpoch)
{
    const std::time_t time = static_cast<std::time_t>(secsSinceEpoch);
    std::tm local {};
    // Fails when the year does not fit into tm, which a damaged file time can cause; the row then
    // still gets a text.
    if (!localtime_r(&time, &local)) {
        out += "unknown time";
        return;
    }
    const int year = local.tm_year + 1900;
    // Four digits are written as two pairs: 2024 as 20 and 24, the year 33 as 00 and 33. Years
    // outside that range are written unpadded, with their sign.
    if (year >= 0 && year <= 9999) {
        appendTwoDigits(out, year / 100);
        appendTwoDigits(out, year % 100);
    } else {
        char digits[16];
        out.append(digits, std::to_chars(std::begin(digits), std::end(digits), year).ptr);
    }
    out += '-';
    // tm counts months from 0 but days from 1.
    appendTwoDigits(out, local.tm_mon + 1);
    out += '-';
    appendTwoDigits(out, local.tm_mday);
    out += ' ';
    appendTwoDigits(out, local.tm_hour);
    out += ':';
    appendTwoDigits(out, local.tm_min);
    out += ':';
    appendTwoDigits(out, local.tm_sec);
}

// Copies runs of plain text whole and breaks them only where a reference is needed: "a<b" appends
// "a", then "&lt;", and "b" after the loop. Working on bytes is fine for UTF-8, since the bytes of
// a multi-byte character are all 0x80 or above and match no case.
void appendEscaped(std::string &out, std::string_view text, bool attribute)
{
    // The first byte not yet copied to out; whatever lies between it and i needs no escaping.
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view reference;
        switch (text[i]) {
        case '&':
            reference = "&amp;";
            break;
        case '<':
            reference = "&lt;";
            break;
        case '>':
            reference = "&gt;";
            break;
        // Outside an attribute the quote has no special meaning, so the reference stays empty and
        // the quote is copied as plain text.
        case '"':
            if (attribute)
                reference = "&quot;";
            break;
        case '\r':
            // A bare carriage return would reach the page as a line feed.
            reference = "&#13;";
            break;
        default:
            break;
        }
        if (reference.empty())
            continue;
        out.append(text, plainFrom, i - plainFrom);
        out += reference;
        plainFrom = i + 1;
    }
    out.append(text, plainFrom);
}

// The same set that JavaScript's encodeURIComponent leaves as it is. The ranges are spelled out so
// that the result does not depend on the locale.
bool isUnreservedInQuery(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '('
        || c == ')';
}

// The prefix is already encoded and ends with an encoded slash: "a%2F" and the name "b c" link to
// "?path=a%2Fb+c". Query encoding leaves no "&", "<", ">" or double quote, so the link needs no
// HTML escaping on top.
void appendFolderRow(std::string &out, const BrowserEntry &entry, std::string_view encodedPrefix)
{
    out += "<a class=\"entry folder\" href=\"?path=";
    out += encodedPrefix;
    appendQueryComponent(out, entry.name);
    out += "\"><svg class=\"icon\" aria-hidden=\"true\"><use href=\"#icon-folder\"/></svg><b>";
    appendHtmlText(out, entry.name);
    out += "</b><small>Folder</small></a><br>\n";
}

void appendFileRow(std::string &out, const BrowserEntry &entry)
{
    // The exact byte count goes into data-size, because the size shown in the row is rounded.
    out += "<div class=\"entry file\" data-size=\"";
    appendNumber(out, entry.size);
    out += "\"><b>";
    appendHtmlText(out, entry.name);
    out += "</b><small>";
    out += formatBytes(entry.size);
    out += " · ";
    appendModified(out, entry.modifiedSecs);
    out += "</small></div>\n";
}

// The name in lower case; ASCII names, the usual case, without a round trip through UTF-16.
std::string lowerCaseKey(const std::string &name)
{
    const bool ascii = std::all_of(
        name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Letters beyond ASCII need Unicode case rules, which QString has; changing single bytes would
    // not do for them.
    if (!ascii)
        return QString::fromUtf8(name.data(), qsizetype(name.size())).toLower().toStdString();
    std::string key = name;
    for (char &c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

} // namespace

void appendHtmlText(std::string &out, std::string_view text)
{
    appendEscaped(out, text, false);
}

void appendHtmlAttribute(std::string &out, std::string_view text)
{
    appendEscaped(out, text, true);
}

void appendQueryComponent(std::string &out, std::string_view text)
{
    constexpr char hexDigits[] = "0123456789ABCDEF";
    for (const char c : text) {
        // char may be signed, and a negative value would index outside hexDigits below.
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreservedInQuery(byte)) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            // One escape for each byte, not each character: "é" is the bytes C3 A9 in UTF-8 and
            // becomes "%C3%A9".
            out += '%';
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xF];
        }
    }
}

std::string formatBytes(std::uint64_t bytes)
{
    struct Unit
    {
        std::uint64_t size;
        std::string_view name;
    };
    static constexpr Unit units[] = {{1073741824, " GB"}, {1048576, " MB"}, {1024, " KB"}};
    std::string text;
    // Units run from the largest down, so the first one not above the size is taken; below 1024
    // none fits and the plain byte count is written.
    for (const Unit &unit : units) {
        if (bytes < unit.size)
            continue;
        // Integer arithmetic keeps halves rounding up, as the page script's toFixed does.
        const std::uint64_t tenths
            = bytes / unit.size * 10 + ((bytes % unit.size) * 10 + unit.size / 2) / unit.size;
        appendNumber(text, tenths / 10);
        text += '.';
        text += static_cast<char>('0' + tenths % 10);
        text += unit.name;
        return text;
    }
    appendNumber(text, bytes);
    text += " B";
    return text;
}

std::string formatModified(std::int64_t secsSinceEpoch)
{
    std::string text;
    appendModified(text, secsSinceEpoch);
    return text;
}

void sortBrowserEntries(std::vector<BrowserEntry> &entries)
{
    // Keys stay UTF-8, whose byte order is the order of character codes.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const BrowserEntry &entry : entries)
        keys.push_back(lowerCaseKey(entry.name));
    // Indexes are sorted instead of the entries, so each key is computed once and stays matched to
    // its entry by position.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t {0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].isDirectory != entries[b].isDirectory)
            return entries[a].isDirectory;
        if (const int byKey = keys[a].compare(keys[b]); byKey != 0)
            return byKey < 0;
        // Names equal but for letter case keep one order from request to request.
        return entries[a].name < entries[b].name;
    });
    std::vector<BrowserEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in order, so no entry is read after it has been moved from.
    for (const std::size_t index : order)
        sorted.push_back(std::move(entries[index]));
    entries = std::move(sorted);
}

std::string renderBrowser(const BrowserPage &page)
{
    const PageTemplate &parts = pageTemplate();
    const std::string pageName = page.relativePath.isEmpty()
        ? page.displayName.toStdString()
        : page.relativePath.last().toStdString();

    // Every row's link starts with the folder's own path and a separator.
    std::string encodedPrefix;
    // For the folder "my docs" inside "a" this gives "a%2Fmy+docs%2F"; at the top level it stays
    // empty.
    for (const QString &name : page.relativePath) {
        appendQueryComponent(encodedPrefix, name.toStdString());
        appendQueryComponent(encodedPrefix, "/");
    }
    // Relative to the page's own address "/s/<id>", where "./" means "/s/", so the session id has
    // to be repeated.
    const std::string urlPrefix = "./" + page.sessionId.toStdString() + "/download?path=";

    std::string out;
    // An estimate that spares most reallocations; longer names merely make the buffer grow.
    out.reserve(parts.beforeTitle.size() + parts.beforeHeading.size() + parts.beforeEntries.size()
        + parts.afterEntries.size() + selectionBarStart.size() + urlPrefix.size()
        + encodedPrefix.size() + selectionBarEnd.size() + page.entries.size() * rowMarkupBytes);
    out += parts.beforeTitle;
    appendHtmlText(out, pageName);
    out += parts.beforeHeading;
    appendHtmlText(out, pageName);
    out += parts.beforeEntries;

    // The bar selects files for download, so a folder holding nothing but sub-folders goes without
    // it.
    const bool anyFile = std::any_of(page.entries.begin(), page.entries.end(),
        [](const BrowserEntry &entry) { return !entry.isDirectory; });
    if (anyFile) {
        out += selectionBarStart;
        appendHtmlAttribute(out, urlPrefix);
        appendHtmlAttribute(out, encodedPrefix);
        out += selectionBarEnd;
    }
    if (!page.relativePath.isEmpty()) {
        out += "<a class=\"entry parent\" href=\"?path=";
        // Leaves out the last name: from "a/b/c" the link leads to "a%2Fb". One level down nothing
        // is written, and the empty path means the top level.
        for (qsizetype i = 0; i + 1 < page.relativePath.size(); ++i) {
            if (i > 0)
                appendQueryComponent(out, "/");
            appendQueryComponent(out, page.relativePath[i].toStdString());
        }
        out += "\"><span class=\"icon\">↩</span><b>Parent folder</b></a>\n";
    }
    for (const BrowserEntry &entry : page.entries) {
        if (entry.isDirectory)
            appendFolderRow(out, entry, encodedPrefix);
        else
            appendFileRow(out, entry);
    }
    if (page.entries.empty())
        out += "<p class=\"empty\">This folder is empty.</p>\n";
    out += parts.afterEntries;
    return out;
}
