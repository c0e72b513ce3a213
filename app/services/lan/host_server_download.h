#pragma once

#include "platform/http/http_message.h"
#include "services/lan/host_server_share.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

// A byte range, both ends inclusive, within a file.
struct ByteRange
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const ByteRange &, const ByteRange &) = default;
};

// The single range "bytes=<start>-[<end>]" clamped to the file; none without a header or for
// an empty file. Anything else (suffix ranges, lists, unsatisfiable ranges) is a
// MalformedRequestError.
std::optional<ByteRange> parseRange(std::optional<std::string_view> header, std::uint64_t length);

// The content type for a path, by its extension.
QString contentTypeFor(const QString &path);

// The Content-Disposition value of a download: the name in "filename" with what would break
// the quoted header parameter (quotes, backslashes, slashes, control characters) replaced
// by "_", and the real
// name in "filename*" (RFC 6266, RFC 8187) when it is not plain ASCII or had to be changed.
std::string attachmentDisposition(const QString &name);

// The download route: one file of the share, whole or one range, as an attachment.
HttpResponse serveDownload(const HostShare &share, const HttpRequest &request);
// The same answer, with the security headers, when the file opens without waiting on the file
// system (see ShareRoot::openCachedFile); none when it would wait. Throws as serveDownload
// does. Whole-file answers are remembered by request target in the share's KnownDownloads.
std::optional<HttpResponse> serveCachedDownload(const HostShare &share, const HttpRequest &request);
