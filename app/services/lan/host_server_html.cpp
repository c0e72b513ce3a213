/*
 * Escapes text for HTML and builds the responses that carry it. An error page escapes its text
 * first and then goes through the same builder as other HTML pages, while the security headers are
 * set on a response separately.
 */
#include "services/lan/host_server_html.h"

QString htmlEscape(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    // One pass over the input, so the "&" of a reference just written is not escaped again: "<&"
    // becomes "&lt;&amp;".
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QLatin1String("&amp;");
        else if (c == u'<')
            escaped += QLatin1String("&lt;");
        else if (c == u'>')
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

QString htmlAttributeEscape(const QString &text)
{
    // The quote goes last: replaced first, its reference would come out as "&amp;quot;".
    return htmlEscape(text).replace(QLatin1Char('"'), QLatin1String("&quot;"));
}

HttpResponse htmlResponse(int status, const QString &html)
{
    HttpResponse response;
    response.status = status;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.body = html.toStdString();
    return response;
}

HttpResponse errorPage(int status, const QString &text)
{
    return htmlResponse(status,
        QStringLiteral("<!DOCTYPE html><meta charset=\"utf-8\"><title>Tavilo "
                       "Share</title><h1>%1</h1>")
            .arg(htmlEscape(text)));
}

void setSecurityHeaders(HttpResponse &response)
{
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    response.setHeader("Cache-Control", "no-store");
    // The listing page has its style and script inlined, hence 'unsafe-inline'.
    response.setHeader("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; script-src "
        "'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'self'; "
        "frame-ancestors 'none'");
}
