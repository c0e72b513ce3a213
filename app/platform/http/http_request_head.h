#pragma once

#include "platform/http/http_message.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <string>

// The head of a request the parser read, as handlers see it; none when it has more than
// maxFields fields.
std::optional<HttpRequest> requestFromHead(
    const boost::beast::http::request<boost::beast::http::string_body> &message,
    std::size_t maxFields, std::string clientAddress);

// RFC 9112: an HTTP/1.1 request names its host exactly once and asks for this server's own
// resources in origin form ("/path?query"); a body has one framing, and the only transfer
// coding is a single "chunked". Anything else is refused rather than guessed at: two framings
// for one body are how requests get smuggled past proxies.
bool isStrictlyFramed(const HttpRequest &request, bool chunked);
