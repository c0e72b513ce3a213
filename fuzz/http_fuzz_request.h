#pragma once

#include "platform/http/http_request_head.h"
#include "platform/http/http_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string_view>

// Raw request bytes read as the LAN server reads them: the head with the server's limits, its
// framing check, then the body. None when the server would refuse or drop the request.
inline std::optional<HttpRequest> serverRequestFrom(std::string_view bytes)
{
    namespace beasthttp = boost::beast::http;
    const HttpServerLimits limits;
    beasthttp::request_parser<beasthttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.eager(false);
    boost::system::error_code ec;
    // A request head arrives whole or the client hung up; the body may come in pieces.
    std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done())
        return std::nullopt;
    auto request = requestFromHead(parser.get(), limits.maxHeaderFields, "192.0.2.7");
    if (!request || !isStrictlyFramed(*request, parser.chunked()))
        return std::nullopt;
    if (parser.content_length() && *parser.content_length() > limits.maxBodyBytes) {
        request->bodyTooLarge = true;
        return request;
    }
    parser.body_limit(limits.maxBodyBytes);
    parser.eager(true);
    while (!parser.is_done()) {
        // A body cut short is a client that hung up: there is nothing to answer.
        if (used == bytes.size())
            return std::nullopt;
        const std::size_t taken
            = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += taken;
        if (ec == beasthttp::error::body_limit) {
            request->bodyTooLarge = true;
            return request;
        }
        if (ec && (ec != beasthttp::error::need_more || taken == 0))
            return std::nullopt;
    }
    request->body = parser.get().body();
    return request;
}
