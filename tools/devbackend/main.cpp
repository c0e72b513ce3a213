// Firebase-compatible backend: serves the Auth emulator's sign-up and token endpoints and the
// Realtime Database emulator's REST and streaming protocol, on 127.0.0.1 for tests and local
// runs, or on another address as the rendezvous of two machines.
#include "dev_backend.h"
#include "dev_turn_credentials.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected pair of sockets: onSignal() writes to index 1 and the event loop watches index 0. It
// is global because a signal handler is given nothing but the signal number.
int signalPipe[2];

// Runs in signal context, where only async-signal-safe calls are allowed. QCoreApplication::quit()
// is not one of them but write() is, so the handler just sends a byte that wakes the event loop,
// and main() quits from there.
void onSignal(int)
{
    const char byte = 1;
    // The result is kept only to avoid an unused-result warning; a handler could do nothing about
    // a failed write.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavilo-devbackend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Local Firebase Auth and Realtime Database stand-in for tests and local runs."));
    parser.addHelpOption();
    const QCommandLineOption bindOption(
        "bind", "IPv4 address to listen on; 0.0.0.0 for every interface.", "address", "127.0.0.1");
    const QCommandLineOption portOption("port", "Port to listen on (0: any).", "port", "0");
    const QCommandLineOption secondPortOption(
        "second-port", "Port that redirected streams go to (0: any).", "port", "0");
    const QCommandLineOption redirectOption(
        "redirect-streams", "Answer stream requests with a 307 to the second port.");
    const QCommandLineOption redirectDropsQueryOption(
        "redirect-drops-query", "Leave the query out of the redirect's Location.");
    const QCommandLineOption dropOption(
        "drop-streams-after", "Close each stream after this many put/patch events.", "count", "0");
    const QCommandLineOption lifetimeOption(
        "token-lifetime", "Token lifetime announced to clients, in seconds.", "seconds", "3600");
    const QCommandLineOption earlyExpiryOption(
        "expire-tokens-after", "Let tokens really expire after this many milliseconds.", "ms");
    const QCommandLineOption refuseOption("refuse-anonymous", "Refuse anonymous sign-up.");
    const QCommandLineOption keepAliveOption(
        "keep-alive", "Keep-alive interval in milliseconds.", "ms", "30000");
    const QCommandLineOption proxyOption("trusted-proxy",
        "IPv4 address of a reverse proxy in front, whose X-Forwarded-For names its clients.",
        "address");
    const QCommandLineOption ownerTokenOption("accept-owner-token",
        "Accept the administrator token \"owner\", which reads and writes everything "
        "(for tests only).");
    const QCommandLineOption turnSecretOption("turn-secret",
        "File holding the TURN relay's shared secret (coturn's static-auth-secret); signed-in "
        "users then get short-lived relay credentials at /turnCredentials.",
        "file");
    const QCommandLineOption turnUrlOption("turn-url",
        "A relay URL handed out with the credentials, turn:host:port?transport=udp|tcp "
        "(repeatable); turn:host alone stands for UDP and TCP on 3478 and TCP on 443.",
        "url");
    parser.addOptions({bindOption, portOption, secondPortOption, redirectOption,
        redirectDropsQueryOption, dropOption, lifetimeOption, earlyExpiryOption, refuseOption,
        keepAliveOption, proxyOption, ownerTokenOption, turnSecretOption, turnUrlOption});
    // Ends the program itself on --help or an unknown option, so the code below sees only known
    // options. Their values are still unchecked text.
    parser.process(app);

    DevBackendOptions options;
    // Text that is not an address gives a null QHostAddress whose protocol is not IPv4, so this
    // one test refuses host names, typing errors and IPv6 alike.
    const QHostAddress bindAddress(parser.value(bindOption));
    if (bindAddress.protocol() != QAbstractSocket::IPv4Protocol) {
        std::fprintf(stderr, "--bind takes an IPv4 address, such as 192.168.1.20 or 0.0.0.0.\n");
        return 2;
    }
    options.bindAddress = bindAddress.toString();
    bool portValid = false;
    // toUInt() reports failure for empty, negative or non-numeric text, while 70000 parses and is
    // caught by the range test. The range must be tested before the cast below, which would turn
    // 65536 into 0, the value for any port.
    const uint port = parser.value(portOption).toUInt(&portValid);
    if (!portValid || port > 65535) {
        std::fprintf(stderr, "--port takes a number from 0 to 65535.\n");
        return 2;
    }
    options.port = static_cast<unsigned short>(port);
    options.secondPort = static_cast<unsigned short>(parser.value(secondPortOption).toUInt());
    options.redirectStreams = parser.isSet(redirectOption);
    // The option is worded as the opposite of the field, so the query is kept unless the option is
    // given.
    options.redirectKeepsQuery = !parser.isSet(redirectDropsQueryOption);
    options.dropStreamsAfterEvents = parser.value(dropOption).toInt();
    options.tokenLifetime = std::chrono::seconds(parser.value(lifetimeOption).toLongLong());
    // This option has no default value, so the field is touched only when the option is given.
    if (parser.isSet(earlyExpiryOption))
        options.earlyExpiry
            = std::chrono::milliseconds(parser.value(earlyExpiryOption).toLongLong());
    options.refuseAnonymousSignUp = parser.isSet(refuseOption);
    options.keepAliveInterval
        = std::chrono::milliseconds(parser.value(keepAliveOption).toLongLong());
    options.acceptOwnerToken = parser.isSet(ownerTokenOption);
    if (parser.isSet(proxyOption)) {
        const QHostAddress proxy(parser.value(proxyOption));
        if (proxy.protocol() != QAbstractSocket::IPv4Protocol) {
            std::fprintf(stderr, "--trusted-proxy takes an IPv4 address, such as 127.0.0.1.\n");
            return 2;
        }
        options.trustedProxy = proxy.toString();
    }

    if (!bindAddress.isLoopback())
        std::fprintf(stderr,
            "Warning: plain HTTP on %s: sign-in tokens and session ids cross the network in "
            "the clear, so anyone who can watch it can act as the users served here. Put an "
            "https reverse proxy in front (see --trusted-proxy), or use only a network you "
            "trust.\n",
            qPrintable(options.bindAddress));
    // Stays empty without the TURN options. The route is added below even so, and then answers
    // with an empty list.
    DevTurnRelay relay;
    // The two flags differ exactly when one option is given without the other: a secret alone has
    // no relay to name, and URLs alone have no key to make credentials with.
    if (parser.isSet(turnSecretOption) != parser.isSet(turnUrlOption)) {
        std::fprintf(stderr, "--turn-secret and --turn-url go together.\n");
        return 2;
    }
    if (parser.isSet(turnSecretOption)) {
        QFile secretFile(parser.value(turnSecretOption));
        if (!secretFile.open(QIODevice::ReadOnly)) {
            std::fprintf(
                stderr, "--turn-secret: %s cannot be read.\n", qPrintable(secretFile.fileName()));
            return 2;
        }
        // Trimming drops the line break that editors leave at the end of a file; it would
        // otherwise become part of the HMAC key and give credentials the relay refuses. Testing
        // for emptiness afterwards also catches a file of nothing but white space.
        relay.secret = secretFile.readAll().trimmed();
        if (relay.secret.isEmpty()) {
            std::fprintf(
                stderr, "--turn-secret: %s is empty.\n", qPrintable(secretFile.fileName()));
            return 2;
        }
        // The variant holds either the list of URLs or the reason for refusing one. Once get_if()
        // has ruled out the reason, the std::get() below cannot throw.
        const auto urls = turnRelayUrls(parser.values(turnUrlOption));
        if (const auto *reason = std::get_if<QString>(&urls)) {
            std::fprintf(stderr, "%s\n", qPrintable(*reason));
            return 2;
        }
        relay.urls = std::get<QStringList>(urls);
    }
    DevBackend backend(options);
    addTurnCredentialsRoute(backend, relay);
    // A failed start arrives as an exception. It exits with 1, while the refused options and
    // secret files above exit with 2.
    try {
        backend.start();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    // Must come before the handlers are installed: until then signalPipe[1] is 0, and a signal
    // would write its byte to standard input.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A signal that arrives before exec() is not lost, since its byte waits in the socket until
    // the loop looks at it. The byte is left unread because the first activation already ends the
    // loop.
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    // The output is shell text: two export lines, and a third that a shell skips as a comment.
    const QByteArray host = backend.emulatorHost().toUtf8();
    std::printf("export FIREBASE_AUTH_EMULATOR_HOST=%s\n", host.constData());
    std::printf("export FIREBASE_DATABASE_EMULATOR_HOST=%s\n", host.constData());
    std::printf("# second port (redirect target): %u\n", backend.secondPort());
    // Standard output is block-buffered when piped, and exec() does not return until shutdown, so
    // without the flush a waiting script would not see the address.
    std::fflush(stdout);
    const int status = QCoreApplication::exec();
    backend.stop();
    return status;
}
