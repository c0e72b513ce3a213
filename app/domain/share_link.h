#pragma once

#include <QUrl>

#include <optional>

// A checked LAN share URL or application link: http, https or taviloshare, with a path
// ending in "/s/" and a well-formed session identifier.
class ShareLink
{
public:
    // None for any text that is not such a link; never throws.
    static std::optional<ShareLink> tryParse(const QString &text);

    // The link exactly as parsed, query and fragment included.
    const QUrl &uri() const { return m_uri; }

    static bool isSessionId(const QString &text);

private:
    explicit ShareLink(QUrl uri)
        : m_uri(std::move(uri))
    {
    }

    QUrl m_uri;
};
