#pragma once

#include "platform/http/http_message.h"

#include <QString>

// Text from the file system or the selection as HTML text: "&", "<" and ">" as references.
QString htmlEscape(const QString &text);
// The same for an attribute value in double quotes, which escapes the quote as well.
QString htmlAttributeEscape(const QString &text);

// A response with an HTML page in UTF-8.
HttpResponse htmlResponse(int status, const QString &html);

// The share's error page: a level-1 heading with the text.
HttpResponse errorPage(int status, const QString &text);

// The headers every response of a share carries, set before anything else.
void setSecurityHeaders(HttpResponse &response);
