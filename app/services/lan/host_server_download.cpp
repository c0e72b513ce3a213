#include "services/lan/host_server_download.h"

#include "domain/errors.h"
#include "domain/share_selection.h"
#include "services/lan/host_server_paths.h"
#include "services/lan/host_server_request.h"
#include "services/lan/share_root.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <string_view>
#include <system_error>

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
    const QString extension = path.mid(path.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    static const QHash<QString, QString> types {
        {QStringLiteral("html"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral("htm"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral("txt"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral("md"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral("log"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral("json"), QStringLiteral("application/json; charset=utf-8")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
    };
    return types.value(extension, QStringLiteral("application/octet-stream"));
}

namespace {

// RFC 8187 attr-char: what an extended parameter's value holds without a percent escape.
bool isAttrChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
        || std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::string percentEncodedUtf8(const QString &text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char byte : text.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if (isAttrChar(c)) {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xf];
        }
    }
    return encoded;
}

bool isPlainAscii(const QString &text)
{
    return std::all_of(text.begin(), text.end(),
        [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

} // namespace

QString safeHeaderFilename(const QString &name)
{
    QString safe = name;
    for (QChar &c : safe) {
        // Control characters make browsers refuse the whole header, and so the download.
        if (c == u'"' || c == u'\\' || c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u'_';
    }
    return safe;
}

std::string attachmentDisposition(const QString &name)
{
    const QString safe = safeHeaderFilename(name);
    std::string value = "attachment; filename=\"" + safe.toStdString() + "\"";
    // Clients that read the extended parameter get the real name back, whatever its script
    // and whatever the plain one had to replace.
    if (safe != name || !isPlainAscii(name))
        value += "; filename*=UTF-8''" + percentEncodedUtf8(name);
    return value;
}

HttpResponse serveDownload(const HostShare &share, const HttpRequest &request)
{
    const QStringList relativePath
        = validateRelativePath(queryParameter(request, QStringLiteral("path")).value_or(QString()));
    if (relativePath.isEmpty())
        throw MalformedRequestError("The top level is not a file");
    const ShareRoot::Opened opened = openDownload(share, relativePath);
    std::optional<HttpFile> file;
    try {
        file.emplace(HttpFile::adopt(opened.fd));
    } catch (const std::system_error &e) {
        throw FileSystemError(QStringLiteral("Cannot open file"), opened.name,
            QString::fromLocal8Bit(e.code().message().c_str()));
    }
    const std::uint64_t length = file->size();
    const auto rangeHeaders = request.headerValues("Range");
    if (rangeHeaders.size() > 1)
        throw MalformedRequestError("More than one range header");
    const auto range = parseRange(
        rangeHeaders.empty() ? std::nullopt : std::optional(rangeHeaders.front()), length);
    const std::uint64_t start = range ? range->start : 0;
    const std::uint64_t end = range ? range->end : (length == 0 ? 0 : length - 1);

    HttpResponse response;
    response.setHeader("accept-ranges", "bytes");
    response.setHeader("Content-Disposition", attachmentDisposition(opened.name));
    response.setHeader("Content-Type", contentTypeFor(opened.name).toStdString());
    if (range) {
        response.status = 206;
        response.setHeader("content-range",
            "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/"
                + std::to_string(length));
    }
    const std::uint64_t contentLength = length == 0 ? 0 : end - start + 1;
    response.body = HttpFileBody {std::move(*file), start, contentLength};
    return response;
}
