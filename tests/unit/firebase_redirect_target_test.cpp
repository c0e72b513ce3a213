/*
 * Checks which URL a redirected database request goes to next, and above all whether its auth
 * token travels along. redirectTarget takes the redirected URL, the Location value and the
 * database's root URL. It resolves the location, carries over query items the location lacks, and
 * keeps the token only for a target inside the domain derived from the root. The first test varies
 * the hosts, the second pins the exact query.
 */
#include "platform/firebase/firebase_http.h"

#include <QUrlQuery>
#include <gtest/gtest.h>

namespace {

// The rows take the domain to be the root's host without its first label:
// x.europe-west1.firebasedatabase.app gives europe-west1.firebasedatabase.app, so another region
// lies outside. Where that remainder is a public suffix, as for mine.github.io or rtdb.co.uk, the
// host itself is the limit, because unrelated owners can hold the neighbouring names. For an IP
// address only the very same host counts.
TEST(FirebaseRedirectTarget, KeepsTheTokenOnlyInsideTheDatabasesOwnDomain)
{
    // Hosts must match by whole labels from the end: evilfirebaseio.com and
    // firebaseio.com.example.com contain the domain's letters yet lie outside, and text before an
    // @ is a user name. Letter case and a trailing dot make no difference. A step from https down
    // to http loses the token even on the same host, while an emulator reached over http from the
    // start keeps it, even on another port.
    const struct
    {
        const char *name;
        const char *databaseRoot;
        // The request that was redirected, with its token.
        const char *from;
        // May be relative, as /t.json is, and is then resolved against the redirected request.
        const char *location;
        bool tokenKept;
    } cases[] = {
        {"another machine of the database's domain", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "https://s-usc1b-nss-2.firebaseio.com/s.json", true},
        {"the same host", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T", "/t.json", true},
        {"letter case and a trailing dot", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "https://S-USC1B-NSS-2.FirebaseIO.com./s.json", true},
        {"the domain itself", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T", "https://firebaseio.com/s.json",
            true},
        {"plain http inside the domain", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "http://s-usc1b-nss-2.firebaseio.com/s.json", false},
        {"plain http to the same host", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "http://x-default-rtdb.firebaseio.com/s.json", false},
        {"another domain", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T", "https://example.com/s.json",
            false},
        {"another domain naming the token", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "https://example.com/s.json?auth=T", false},
        {"a domain ending in the same letters", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "https://evilfirebaseio.com/s.json", false},
        {"the domain as a subdomain of another", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "https://firebaseio.com.example.com/s.json", false},
        {"the domain as user name", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T",
            "https://s1.firebaseio.com@example.com/s.json", false},
        {"the parent of the domain", "https://x-default-rtdb.firebaseio.com",
            "https://x-default-rtdb.firebaseio.com/s.json?auth=T", "https://com/s.json", false},
        {"a regional database's region", "https://x.europe-west1.firebasedatabase.app",
            "https://x.europe-west1.firebasedatabase.app/s.json?auth=T",
            "https://s2.europe-west1.firebasedatabase.app/s.json", true},
        {"another region of the same service", "https://x.europe-west1.firebasedatabase.app",
            "https://x.europe-west1.firebasedatabase.app/s.json?auth=T",
            "https://y.us-central1.firebasedatabase.app/s.json", false},
        {"the whole service's domain", "https://x.europe-west1.firebasedatabase.app",
            "https://x.europe-west1.firebasedatabase.app/s.json?auth=T",
            "https://firebasedatabase.app/s.json", false},
        {"a neighbour under a public suffix", "https://mine.github.io",
            "https://mine.github.io/s.json?auth=T", "https://theirs.github.io/s.json", false},
        {"below a host under a public suffix", "https://mine.github.io",
            "https://mine.github.io/s.json?auth=T", "https://s1.mine.github.io/s.json", true},
        {"a neighbour under a multi-label public suffix", "https://rtdb.co.uk",
            "https://rtdb.co.uk/s.json?auth=T", "https://other.co.uk/s.json", false},
        {"a self-hosted database's domain", "https://rtdb.example.co.uk",
            "https://rtdb.example.co.uk/s.json?auth=T", "https://s1.example.co.uk/s.json", true},
        {"an emulator's other port", "http://127.0.0.1:9000", "http://127.0.0.1:9000/s.json?auth=T",
            "http://127.0.0.1:9001/s.json", true},
        {"an emulator's other host", "http://127.0.0.1:9000", "http://127.0.0.1:9000/s.json?auth=T",
            "http://localhost:9000/s.json", false},
        {"a name below an address", "https://10.0.0.1", "https://10.0.0.1/s.json?auth=T",
            "https://evil.10.0.0.1/s.json", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl target = redirectTarget(QUrl(QString::fromLatin1(c.from)),
            QByteArray(c.location), QUrl(QString::fromLatin1(c.databaseRoot)));
        // hasQueryItem finds the name even with an empty value, so a token that was blanked but
        // not removed still fails the rows that expect none.
        EXPECT_EQ(QUrlQuery(target).hasQueryItem("auth"), c.tokenKept)
            << target.toString().toStdString();
        if (c.tokenKept) {
            // Presence alone would accept an altered token, so the value is compared too.
            EXPECT_EQ(QUrlQuery(target).queryItemValue("auth"), "T");
        }
    }
}

TEST(FirebaseRedirectTarget, KeepsTheLocationsQueryAndAddsTheMissingItems)
{
    const QUrl root("http://127.0.0.1:9000");
    const QUrl from("http://127.0.0.1:9000/s.json?ns=demo&auth=T&print=silent");
    // The location's own print=pretty wins over print=silent, and the items it lacks, ns and auth,
    // follow in their original order.
    EXPECT_EQ(redirectTarget(from, "http://127.0.0.1:9001/t.json?print=pretty", root).toString(),
        "http://127.0.0.1:9001/t.json?print=pretty&ns=demo&auth=T");
    EXPECT_EQ(redirectTarget(from, "http://localhost:9001/t.json", root).toString(),
        "http://localhost:9001/t.json?ns=demo&print=silent");
}

} // namespace
