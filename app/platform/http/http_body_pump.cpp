// The writing side of a connection: queued bytes and file slices go out through one pump
// that takes turns with the other connections, streamed bodies are framed as they arrive, and
// a closing connection lingers so that the client reads its answer.

#include "platform/http/http_connection.h"
#include "platform/http/http_response_stream.h"
#include "platform/http/http_server_core.h"

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One sendfile call moves at most this much; larger calls hold a file thread longer between
// checks of the turn budget, smaller ones cost more system calls per byte.
constexpr std::size_t sendfileChunkBytes = 2 * 1024 * 1024;
// A file thread that finds the socket full waits this long for room before handing the
// transfer back to the I/O thread, and at once when another transfer comes to wait for a file
// thread: a client that reads fast makes room within a millisecond or two, and the two thread
// hops of a hand-back cost more. With 1 ms most waits ran out just before the room came.
constexpr int writableWaitMsecs = 10;
// Where the file threads give no signal of waiting transfers, a thread holds on only this long.
constexpr int unsignalledWaitMsecs = 1;
// What one connection may send before the others get a turn on its thread (the I/O thread for
// queued bytes, a file thread for a file): a few milliseconds of sending. Eight parallel
// downloads measured about 6 % faster than with 4 MiB.
constexpr std::uint64_t turnBudgetBytes = 16 * 1024 * 1024;
// One send of a shared body moves at most this much, so that a client with a large window
// does not keep its turn for the whole of a large page.
constexpr std::size_t sharedPieceBytes = 1024 * 1024;
// After a refused or final response, unread request bytes are drained this long (and this
// much) before closing, so that the client reads the answer instead of a reset.
constexpr auto lingerTimeout = std::chrono::seconds(2);
constexpr std::size_t lingerMaxBytes = 256 * 1024;

// sendfile, unlike send, has no MSG_NOSIGNAL: a socket the client or the server shut down
// would raise SIGPIPE, which ends the process. Blocked on the file threads, it stays pending
// there instead, and is taken off again so that it never piles up.
void blockBrokenPipeSignal()
{
    thread_local const bool blocked = [] {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
    }();
    (void)blocked;
}

void discardBrokenPipeSignal()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    const timespec now {0, 0};
    while (sigtimedwait(&signals, nullptr, &now) == SIGPIPE) { }
}

// Whether the socket has room again within a moment (or has failed, which the next send
// reports) before othersWaiting (a descriptor, or -1) turns readable.
bool socketTurnsWritable(int socket, int othersWaiting)
{
    std::array<pollfd, 2> watched {{{socket, POLLOUT, 0}, {othersWaiting, POLLIN, 0}}};
    const bool signalled = othersWaiting >= 0;
    const int n = ::poll(
        watched.data(), signalled ? 2 : 1, signalled ? writableWaitMsecs : unsignalledWaitMsecs);
    return n > 0 && watched[0].revents != 0 && watched[1].revents == 0;
}

// The first piece of a file fills the chunk the head began, so every later chunk starts on a
// chunk boundary of the stream: back-to-back 8 MiB ranges measured about 1.4 times faster
// than with chunks shifted by the head's length.
std::size_t firstChunkAfter(std::size_t headBytes)
{
    return sendfileChunkBytes - std::min(headBytes, sendfileChunkBytes / 2);
}

struct SliceSent
{
    std::uint64_t sent = 0;
    // 0, or why the slice ended early: EAGAIN for a full socket.
    int error = 0;
};

// Sends up to budget bytes of the file at offset, in chunks, the first of firstChunk bytes;
// waitForRoom() says whether to wait when the socket is full, rather than return.
template<typename WaitForRoom>
SliceSent sendFileSlice(int socket, int file, std::uint64_t offset, std::uint64_t length,
    std::size_t firstChunk, std::uint64_t budget, WaitForRoom waitForRoom)
{
    blockBrokenPipeSignal();
    SliceSent result;
    while (result.sent < length && result.sent < budget) {
        off_t at = static_cast<off_t>(offset + result.sent);
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(
            length - result.sent, result.sent == 0 ? firstChunk : sendfileChunkBytes));
        const ssize_t n = ::sendfile(socket, file, &at, count);
        // None sent: the file shrank after its length was announced.
        const int failure = n < 0 ? errno : n == 0 ? ENODATA : 0;
        if (failure == EINTR)
            continue;
        if ((failure == EAGAIN || failure == EWOULDBLOCK) && waitForRoom())
            continue;
        if (failure != 0) {
            result.error = failure;
            if (failure == EPIPE)
                discardBrokenPipeSignal();
            break;
        }
        result.sent += static_cast<std::uint64_t>(n);
    }
    return result;
}

} // namespace

void HttpConnection::queue(std::string bytes)
{
    if (m_outSent == m_out.size()) {
        m_out = std::move(bytes);
        m_outSent = 0;
    } else {
        m_out += bytes;
    }
    if (!m_writing)
        pump();
}

void HttpConnection::pump()
{
    if (m_closed)
        return;
    m_writing = true;
    setDeadline(m_server.limits.writeStallTimeout);
    const int fd = m_socket.native_handle();
    // A head followed by a file waits for the file's first bytes, to go out in full segments.
    const int flags = MSG_NOSIGNAL | (m_file ? MSG_MORE : 0);
    std::uint64_t sentThisTurn = 0;
    while (m_outSent < m_out.size()) {
        if (sentThisTurn >= turnBudgetBytes) {
            asio::post(executor(), [self = shared_from_this()] { self->pump(); });
            return;
        }
        const ssize_t n = ::send(fd, m_out.data() + m_outSent, m_out.size() - m_outSent, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitWritable();
                return;
            }
            abort();
            return;
        }
        m_outSent += static_cast<std::size_t>(n);
        sentThisTurn += static_cast<std::uint64_t>(n);
    }
    while (m_shared) {
        if (sentThisTurn >= turnBudgetBytes) {
            asio::post(executor(), [self = shared_from_this()] { self->pump(); });
            return;
        }
        const std::size_t count = std::min(m_shared->size() - m_sharedSent, sharedPieceBytes);
        const ssize_t n = ::send(fd, m_shared->data() + m_sharedSent, count, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitWritable();
                return;
            }
            abort();
            return;
        }
        m_sharedSent += static_cast<std::size_t>(n);
        sentThisTurn += static_cast<std::uint64_t>(n);
        if (m_sharedSent == m_shared->size())
            m_shared.reset();
    }
    if (m_file) {
        sendFilePiece();
        return;
    }
    writeFinished();
}

void HttpConnection::waitWritable()
{
    m_socket.async_wait(
        tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->m_closed)
                return;
            if (ec)
                self->abort();
            else
                self->pump();
        });
}

// The read behind sendfile may wait on the file system for as long as it likes, so it runs on
// a file thread; the socket is non-blocking, and the thread returns once the socket is full.
// The connection (owning the socket and the file) stays alive meanwhile.
void HttpConnection::sendFilePiece()
{
    if (m_fileSending)
        return;
    m_fileSending = true;
    const std::size_t firstChunk = firstChunkAfter(std::exchange(m_fileLead, 0));
    m_server.sendFile([self = shared_from_this(), socket = m_socket.native_handle(),
                          file = m_file->file.descriptor(), offset = m_file->offset,
                          length = m_file->length, firstChunk] {
        const SliceSent slice = sendFileSlice(
            socket, file, offset, length, firstChunk, turnBudgetBytes, [&self, socket] {
                return !self->m_server.fileSendsWaiting()
                    && socketTurnsWritable(socket, self->m_server.fileSendsWaitingSignal());
            });
        asio::post(self->executor(), [self, slice] { self->fileSent(slice.sent, slice.error); });
    });
}

// On a handler thread, which may wait on the file system: the head and the first chunk of a
// file answer, as far as the socket takes them without waiting. One chunk only, since the
// guest's handler slot is held meanwhile.
HttpConnection::FirstPiece HttpConnection::sendFirstPiece(
    const Prepared &prepared, int socket, HandlerAnswer &answer)
{
    const auto *file = std::get_if<HttpFileBody>(&prepared.response.body);
    if (!file || !prepared.sendsBody || file->length == 0 || !answer.claimForSending())
        return {};
    FirstPiece first;
    first.claimed = true;
    const std::string &head = prepared.head;
    ssize_t n = 0;
    do {
        n = ::send(socket, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        first.error = errno;
        return first;
    }
    first.headSent = static_cast<std::size_t>(n);
    if (first.headSent < head.size())
        return first;
    const std::size_t chunk = firstChunkAfter(head.size());
    const SliceSent slice = sendFileSlice(socket, file->file.descriptor(), file->offset,
        file->length, chunk, chunk, [] { return false; });
    first.fileSent = slice.sent;
    first.error = slice.error;
    return first;
}

void HttpConnection::fileSent(std::uint64_t sent, int error)
{
    m_fileSending = false;
    if (m_closed) {
        closeSocket();
        return;
    }
    if (sent > 0)
        setDeadline(m_server.limits.writeStallTimeout);
    m_file->offset += sent;
    m_file->length -= sent;
    if (m_file->length == 0) {
        m_file.reset();
        pump();
    } else if (error == 0) {
        // A turn's budget spent: the other transfers on the file threads get theirs.
        sendFilePiece();
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
        waitWritable();
    } else {
        // A failed read, a client gone, or a file that shrank: the response cannot be
        // completed, and closing is how the client learns that.
        abort();
    }
}

void HttpConnection::closeSocket()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
    m_file.reset();
    m_shared.reset();
}

void HttpConnection::writeFinished()
{
    m_writing = false;
    m_out.clear();
    m_outSent = 0;
    clearDeadline();
    switch (std::exchange(m_afterWrite, AfterWrite::Nothing)) {
    case AfterWrite::Nothing:
        break;
    case AfterWrite::ReadBody:
        readBody();
        break;
    case AfterWrite::NextRequest:
        readRequest();
        break;
    case AfterWrite::Close:
        closeGracefully();
        break;
    }
}

void HttpConnection::streamWrite(std::string data)
{
    if (m_closed || !m_stream || data.empty())
        return;
    if (m_out.size() - m_outSent + data.size() > m_server.limits.maxStreamBacklogBytes) {
        abort();
        return;
    }
    if (m_streamChunked) {
        std::array<char, 20> size {};
        const int length = std::snprintf(size.data(), size.size(), "%zx\r\n", data.size());
        queue(std::string(size.data(), static_cast<std::size_t>(length)) + data + "\r\n");
    } else {
        queue(std::move(data));
    }
}

void HttpConnection::streamFinish()
{
    if (m_closed || !m_stream)
        return;
    m_afterWrite = AfterWrite::Close;
    if (m_streamChunked) {
        queue("0\r\n\r\n");
    } else if (!m_writing) {
        writeFinished();
    }
}

void HttpConnection::closeGracefully()
{
    if (const auto stream = std::exchange(m_stream, nullptr))
        stream->markClosed();
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_lingered = 0;
    setDeadline(lingerTimeout);
    linger();
}

void HttpConnection::linger()
{
    m_socket.async_read_some(asio::buffer(m_discard),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (self->m_closed)
                return;
            self->m_lingered += n;
            if (ec || self->m_lingered > lingerMaxBytes)
                self->abort();
            else
                self->linger();
        });
}

// While a stream is open nothing else is read, so a read that ends tells the client left.
void HttpConnection::watchForHangUp()
{
    m_socket.async_read_some(asio::buffer(m_discard),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (self->m_closed || !self->m_stream)
                return;
            if (ec)
                self->abort();
            else
                self->watchForHangUp();
        });
}
