/*
 * Turns a parsed Beast message into the server's own request type, and separately checks such a
 * request's host, target and body framing.
 */
#include "platform/http/http_request_head.h"

#include <algorithm>

std::optional<HttpRequest> requestFromHead(
    const boost::beast::http::request<boost::beast::http::string_body> &message,
    std::size_t maxFields, std::string clientAddress)
{
    HttpRequest request;
    for (const auto &field : message) {
        // Tested before each copy, so exactly maxFields fields pass and one more refuses the whole
        // request; repeated names count separately.
        if (request.headers.size() == maxFields)
            return std::nullopt;
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = static_cast<int>(message.version());
    request.clientAddress = std::move(clientAddress);
    // The body is not copied here and stays empty.
    return request;
}

bool isStrictlyFramed(const HttpRequest &request, bool chunked)
{
    const std::size_t hosts = std::count_if(request.headers.begin(), request.headers.end(),
        [](const HttpHeader &h) { return httpHeaderNameEquals(h.name, "Host"); });
    // HTTP/1.0 may omit Host, but two are refused for any version.
    if (hosts > 1 || (hosts == 0 && request.version >= 11))
        return false;
    if (!request.target.starts_with('/'))
        return false;
    if (!request.header("Transfer-Encoding"))
        return true;
    return !request.header("Content-Length") && chunked
        && request.headerValues("Transfer-Encoding").size() == 1;
}
