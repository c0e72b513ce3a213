#pragma once

#include "platform/http/http_message.h"
#include "services/lan/host_server_share.h"

#include <QByteArray>
#include <QString>
#include <chrono>

// The name of the cookie that unlocks a protected share.
inline constexpr std::string_view accessCookieName = "tavilo_access";

// Request bodies are read only for the unlock form; one password fits well within this.
inline constexpr std::size_t loginBodyLimitBytes = 4 * 1024;

// SHA-256 of "<session id>:<password>" in UTF-8.
QByteArray passwordDigestFor(const QString &sessionId, const QString &password);

// True for an open share, or when the first access cookie carries this share's token.
bool isAuthorized(const HostShare &share, const HttpRequest &request);

// The unlock page: 200, or 401 with the error line when the password was wrong.
HttpResponse serveLogin(const HostShare &share, bool incorrect = false);

// The unlock page with status 429 and Retry-After, for an address locked out for a while.
HttpResponse serveLockedOut(const HostShare &share, std::chrono::seconds wait);

// The unlock form's POST: 303 to the share with the access cookie for the right password,
// the unlock page with 401 otherwise, and 429 while the client's address is locked out
// after too many wrong passwords.
HttpResponse handleLogin(const HostShare &share, const HttpRequest &request);
