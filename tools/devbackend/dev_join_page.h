#pragma once

#include "platform/http/http_message.h"

#include <functional>

// What the backend adds for browsers: the Internet join page at /join (so a self-hosted
// rendezvous needs no other web server) and cross-origin access for a join page served from
// another origin. Wraps the backend's own handler.
HttpResponse answerForBrowsers(
    const HttpRequest &request, const std::function<HttpResponse()> &backendAnswer);
