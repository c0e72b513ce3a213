#include "services/lan/host_server_download.h"

#include "domain/errors.h"
#include "domain/share_selection.h"
#include "services/lan/host_server_html.h"
#include "services/lan/host_server_paths.h"
#include "services/lan/host_server_request.h"
#include "services/lan/share_root.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

std::uint64_t parseOffset(const QString &digits)
{
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok);
    if (!ok)
        throw MalformedRequestError("Range offset too large");
    return value;
}

// The hosted file behind a relative path, opened, and its name with links resolved.
ShareRoot::Opened openDownload(const HostShare &share, const QStringList &relativePath)
{
    if (share.isFolderShare())
        return share.root->openFile(relativePath);
    if (relativePath.size() == 1) {
        for (const HostedFile &file : share.files) {
            if (file.displayName == relativePath.first())
                return {openResolvedFile(file.path), pathBasename(file.path)};
        }
    }
    throw MalformedRequestError("Unknown file name");
}

} // namespace

std::optional<ByteRange> parseRange(std::optional<std::string_view> header, std::uint64_t length)
{
    if (!header || length == 0)
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("^bytes=([0-9]+)-([0-9]*)$"));
    const QString text = QString::fromLatin1(header->data(), qsizetype(header->size())).trimmed();
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        throw MalformedRequestError("Malformed range");
    const std::uint64_t start = parseOffset(match.captured(1));
    const std::uint64_t end
        = match.captured(2).isEmpty() ? length - 1 : parseOffset(match.captured(2));
    if (start >= length || end < start)
        throw MalformedRequestError("Unsatisfiable range");
    return ByteRange {start, std::min(end, length - 1)};
}

QString contentTypeFor(const QString &path)
{
    struct Type
    {
        QLatin1StringView extension;
        QString type;
    };
    static const Type types[] = {
        {QLatin1StringView("html"), QStringLiteral("text/html; charset=utf-8")},
        {QLatin1StringView("htm"), QStringLiteral("text/html; charset=utf-8")},
        {QLatin1StringView("txt"), QStringLiteral("text/plain; charset=utf-8")},
        {QLatin1StringView("md"), QStringLiteral("text/plain; charset=utf-8")},
        {QLatin1StringView("log"), QStringLiteral("text/plain; charset=utf-8")},
        {QLatin1StringView("json"), QStringLiteral("application/json; charset=utf-8")},
        {QLatin1StringView("jpg"), QStringLiteral("image/jpeg")},
        {QLatin1StringView("jpeg"), QStringLiteral("image/jpeg")},
        {QLatin1StringView("png"), QStringLiteral("image/png")},
        {QLatin1StringView("gif"), QStringLiteral("image/gif")},
        {QLatin1StringView("webp"), QStringLiteral("image/webp")},
        {QLatin1StringView("pdf"), QStringLiteral("application/pdf")},
        {QLatin1StringView("mp4"), QStringLiteral("video/mp4")},
        {QLatin1StringView("mp3"), QStringLiteral("audio/mpeg")},
    };
    static const QString other = QStringLiteral("application/octet-stream");
    const QStringView extension = QStringView(path).mid(path.lastIndexOf(QLatin1Char('.')) + 1);
    for (const Type &type : types) {
        if (extension.compare(type.extension, Qt::CaseInsensitive) == 0)
            return type.type;
    }
    return other;
}

namespace {

// RFC 8187 attr-char: what an extended parameter's value holds without a percent escape.
bool isAttrChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
        || std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
}

void appendPercentEncoded(std::string &to, const QByteArray &utf8)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char byte : utf8) {
        const auto c = static_cast<unsigned char>(byte);
        if (isAttrChar(c)) {
            to += char(c);
        } else {
            to += '%';
            to += hex[c >> 4];
            to += hex[c & 0xf];
        }
    }
}

} // namespace

std::string attachmentDisposition(const QString &name)
{
    const QByteArray utf8 = name.toUtf8();
    std::string value = "attachment; filename=\"";
    value.reserve(value.size() + 4 * std::size_t(utf8.size()) + 24);
    for (const char byte : utf8) {
        const auto c = static_cast<unsigned char>(byte);
        // Control characters make browsers refuse the whole header, and so the download; some
        // browsers percent-decode the plain name, which would turn "%2E" into a dot.
        const bool unsafe = c == '"' || c == '\\' || c == '/' || c == '%' || c < 0x20 || c == 0x7f;
        value += unsafe ? '_' : byte;
    }
    value += '"';
    // Browsers prefer the extended parameter, which carries the real name exactly, so that
    // nothing in the plain one (an encoded word, an escape) is decoded into another name.
    value += "; filename*=UTF-8''";
    appendPercentEncoded(value, utf8);
    return value;
}

namespace {

QStringList requestedFile(const HttpRequest &request)
{
    const QStringList relativePath
        = validateRelativePath(queryParameter(request, QStringLiteral("path")).value_or(QString()));
    if (relativePath.isEmpty())
        throw MalformedRequestError("The top level is not a file");
    return relativePath;
}

// A strong validator: another file, or the same one changed, has another.
std::string entityTag(const HttpFile::Identity &file)
{
    std::array<char, 96> text {};
    const int length = std::snprintf(text.data(), text.size(), "\"%llx-%llx-%llx-%llx.%lx\"",
        static_cast<unsigned long long>(file.device), static_cast<unsigned long long>(file.inode),
        static_cast<unsigned long long>(file.size),
        static_cast<unsigned long long>(file.modifiedSecs), static_cast<long>(file.modifiedNsecs));
    return std::string(text.data(), static_cast<std::size_t>(length));
}

// RFC 9110 13.1.5: the range is sent only if the client's copy is the file as it is now. A date
// only counts when it is a strong validator: a file modified within the second it was last
// sent may have changed again in that second.
bool ifRangeHolds(std::string_view ifRange, const DownloadFacts &facts, std::int64_t nowSecs)
{
    if (ifRange.starts_with('"') || ifRange.starts_with("W/"))
        return ifRange == facts.entityTag;
    const std::optional<std::int64_t> date = parseHttpDate(ifRange);
    return date && *date == facts.identity.modifiedSecs && facts.identity.modifiedSecs < nowSecs;
}

DownloadFacts downloadFacts(const HttpFile::Identity &identity, const QString &name)
{
    return {identity, contentTypeFor(name).toStdString(), attachmentDisposition(name),
        entityTag(identity), formatHttpDate(identity.modifiedSecs)};
}

// The response's status and headers, and the part of the file its body is.
struct DownloadHead
{
    HttpResponse response;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

DownloadHead downloadHead(const DownloadFacts &facts, const HttpRequest &request)
{
    const std::uint64_t length = facts.identity.size;
    const auto rangeHeaders = request.headerValues("Range");
    const auto ifRange = request.header("If-Range");
    // A copy that is not the file as it is now gets the whole file, whatever range it asked for.
    const bool rangeApplies = !ifRange || ifRangeHolds(*ifRange, facts, std::time(nullptr));
    if (rangeApplies && rangeHeaders.size() > 1)
        throw MalformedRequestError("More than one range header");
    const auto range = rangeApplies && !rangeHeaders.empty()
        ? parseRange(rangeHeaders.front(), length)
        : std::nullopt;
    const std::uint64_t start = range ? range->start : 0;
    const std::uint64_t end = range ? range->end : (length == 0 ? 0 : length - 1);

    DownloadHead head;
    HttpResponse &response = head.response;
    // With the security headers added later, so that they move no more than once.
    response.headers.reserve(10);
    response.addHeader("accept-ranges", "bytes");
    response.addHeader("Content-Disposition", facts.disposition);
    response.addHeader("Content-Type", facts.contentType);
    response.addHeader("ETag", facts.entityTag);
    response.addHeader("Last-Modified", facts.lastModified);
    if (range) {
        response.status = 206;
        response.addHeader("content-range",
            "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/"
                + std::to_string(length));
    }
    head.start = start;
    head.length = length == 0 ? 0 : end - start + 1;
    return head;
}

HttpResponse downloadFromMemory(const CachedFile &file, const HttpRequest &request)
{
    DownloadHead head = downloadHead(file.facts, request);
    head.response.body = file.content.substr(head.start, head.length);
    return std::move(head.response);
}

// The whole file, read where the handler runs, while it is small enough to keep; none when it
// cannot be read whole (it shrank, say), and is left to be sent from the file.
std::shared_ptr<const CachedFile> readSmallFile(const HttpFile &file, DownloadFacts &facts)
{
    if (file.size() > SmallFileCache::maxFileBytes)
        return nullptr;
    std::string content(static_cast<std::size_t>(file.size()), '\0');
    std::size_t read = 0;
    while (read < content.size()) {
        const ssize_t n = ::pread(file.descriptor(), content.data() + read, content.size() - read,
            static_cast<off_t>(read));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        read += static_cast<std::size_t>(n);
    }
    return std::make_shared<const CachedFile>(CachedFile {std::move(facts), std::move(content)});
}

HttpFile adoptOpened(const ShareRoot::Opened &opened)
{
    try {
        return HttpFile::adopt(opened.fd);
    } catch (const std::system_error &e) {
        throw FileSystemError(QStringLiteral("Cannot open file"), opened.name,
            QString::fromLocal8Bit(e.code().message().c_str()));
    }
}

// Folder shares by the names of the path, file shares by the file's one name.
std::string cacheKey(const QStringList &relativePath)
{
    return relativePath.join(QLatin1Char('/')).toStdString();
}

} // namespace

HttpResponse serveDownload(const HostShare &share, const HttpRequest &request)
{
    const QStringList relativePath = requestedFile(request);
    const SmallFileCache::Clock::time_point readAt = SmallFileCache::Clock::now();
    // Requests that came in together once the file's moment had passed need only one read.
    if (const auto kept = share.smallFiles->find(cacheKey(relativePath), readAt))
        return downloadFromMemory(*kept, request);
    const ShareRoot::Opened opened = openDownload(share, relativePath);
    HttpFile file = adoptOpened(opened);
    DownloadFacts facts = downloadFacts(file.identity(), opened.name);
    if (const auto small = readSmallFile(file, facts)) {
        share.smallFiles->keep(cacheKey(relativePath), small, readAt);
        return downloadFromMemory(*small, request);
    }
    DownloadHead head = downloadHead(facts, request);
    head.response.body = HttpFileBody {std::move(file), head.start, head.length};
    return std::move(head.response);
}

std::optional<HttpResponse> serveKeptDownload(const HostShare &share, const HttpRequest &request)
{
    const auto kept
        = share.smallFiles->find(cacheKey(requestedFile(request)), SmallFileCache::Clock::now());
    if (!kept)
        return std::nullopt;
    return downloadFromMemory(*kept, request);
}
