#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct HttpHeader
{
    std::string name;
    std::string value;
};

// One request as the server's handler sees it. Header names keep the client's spelling;
// lookups ignore letter case.
struct HttpRequest
{
    std::string method;
    // As on the request line: the path and an optional "?" query, still percent-encoded.
    std::string target;
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int version = 11;
    // The client's IP address as text.
    std::string clientAddress;
    std::vector<HttpHeader> headers;
    std::string body;
    // The body was larger than the server's limit and was left unread; the connection closes
    // after the response.
    bool bodyTooLarge = false;

    // The first header of that name.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every header of that name, in the order received.
    std::vector<std::string_view> headerValues(std::string_view name) const;
    std::string_view path() const;
    // The text after the first "?", or empty.
    std::string_view query() const;
};

// A regular file opened for reading, closed when the last owner lets go.
class HttpFile
{
public:
    // Throws std::system_error when the file cannot be opened or is not a regular file.
    static HttpFile open(const std::string &path);
    // Takes over an open descriptor, closing it when it is not a regular file (and throwing
    // std::system_error).
    static HttpFile adopt(int fd);

    HttpFile(HttpFile &&other) noexcept;
    HttpFile &operator=(HttpFile &&other) noexcept;
    HttpFile(const HttpFile &) = delete;
    HttpFile &operator=(const HttpFile &) = delete;
    ~HttpFile();

    // Where and what the file was when it was opened: its device and inode, size, and last
    // modification (seconds and nanoseconds since the epoch).
    struct Identity
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modifiedSecs = 0;
        std::int64_t modifiedNsecs = 0;
    };

    std::uint64_t size() const { return m_identity.size; }
    const Identity &identity() const { return m_identity; }
    int descriptor() const { return m_fd; }

private:
    HttpFile(int fd, Identity identity);

    int m_fd = -1;
    Identity m_identity;
};

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), as HTTP dates are sent.
std::string formatHttpDate(std::int64_t secsSinceEpoch);
// A date in any of the three forms HTTP/1.1 recipients accept; none for anything else.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// A slice of a file, sent straight from the page cache to the socket.
struct HttpFileBody
{
    HttpFile file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A response body written piece by piece after the headers went out (for example an event
// stream). Every member may be called from any thread.
class HttpResponseStream
{
public:
    virtual ~HttpResponseStream() = default;
    // Queues bytes for the client; false once the stream has ended.
    virtual bool write(std::string data) = 0;
    // Ends the body; the connection then waits for its next request.
    virtual void finish() = 0;
    virtual bool isOpen() const = 0;
    // Runs once, on the server's I/O thread, when the stream ends for any reason: finished,
    // the client went away, a write stalled, or the server closed.
    virtual void setOnClosed(std::function<void()> onClosed) = 0;
};

// Called on the server's I/O thread once the response headers are queued. An answer to HEAD
// never starts it, and then carries no length: the length of a GET's body is not known.
struct HttpStreamBody
{
    std::function<void(std::shared_ptr<HttpResponseStream>)> start;
};

// Text the server holds already and shares between responses (a rendered page, say): sent
// from memory as fast as the client reads it, never copied.
struct HttpSharedBody
{
    std::shared_ptr<const std::string> text;
};

struct HttpResponse
{
    int status = 200;
    std::vector<HttpHeader> headers;
    // Content-Length (or chunked framing for a stream) is added by the server. For HEAD the
    // server sends the headers a GET would get and no body.
    std::variant<std::string, HttpFileBody, HttpStreamBody, HttpSharedBody> body;
    bool closeConnection = false;

    // Replaces every header of that name (letter case ignored) by one with this value.
    void setHeader(std::string_view name, std::string value);
    void addHeader(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

bool httpHeaderNameEquals(std::string_view a, std::string_view b);
