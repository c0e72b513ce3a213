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

// The Content-Disposition value of a download: the real name in "filename*" (RFC 6266,
// RFC 8187), and in the plain "filename" with what would break the quoted parameter or be
// decoded by a browser (quotes, backslashes, slashes, "%", control characters) replaced by "_".
std::string attachmentDisposition(const QString &name);

// The download route: one file of the share, whole or one range, as an attachment. A small
// file is read whole and kept in the share's small-file cache.
HttpResponse serveDownload(const HostShare &share, const HttpRequest &request);

// The same answer from the small-file cache alone, touching no file; none when the file is not
// kept there (or no longer valid). Throws as serveDownload does for a malformed request.
std::optional<HttpResponse> serveKeptDownload(const HostShare &share, const HttpRequest &request);
