#pragma once

// A deliberately small HTTP/1.1 client over a blocking loopback socket, so tests can send
// exactly the bytes they mean (malformed, pipelined, slow) and see exactly what comes back.

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

struct RawHttpResponse
{
    int status = 0;
    // Header names in lower case; the last value of a repeated name.
    std::map<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(const std::string &lowerName) const
    {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::nullopt : std::optional(it->second);
    }
};

class RawHttpClient
{
public:
    // sourceAddress, when given, is the loopback address the client connects from, so that
    // one test can play several clients.
    explicit RawHttpClient(std::uint16_t port,
        std::chrono::milliseconds timeout = std::chrono::seconds(10),
        const char *sourceAddress = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv {};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (sourceAddress) {
            sockaddr_in source {};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
                return;
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawHttpClient() { ::close(m_fd); }
    RawHttpClient(const RawHttpClient &) = delete;
    RawHttpClient &operator=(const RawHttpClient &) = delete;

    bool connected() const { return m_connected; }

    bool send(const std::string &bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one response; a HEAD response (headOnly) has no body whatever its headers say.
    // Throws std::runtime_error when the connection ends or times out first.
    RawHttpResponse readResponse(bool headOnly = false)
    {
        RawHttpResponse response;
        const std::string head = readUntil("\r\n\r\n");
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        response.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
        while (lineEnd + 2 < head.size()) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
            lineEnd = next;
            if (line.empty())
                break;
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            response.headers[name] = value;
        }
        if (headOnly || response.status == 100 || response.status == 204 || response.status == 304)
            return response;
        if (response.header("transfer-encoding") == "chunked") {
            for (;;) {
                const std::string sizeLine = readUntil("\r\n");
                const std::size_t size = std::stoul(sizeLine, nullptr, 16);
                response.body += readExactly(size);
                readExactly(2);
                if (size == 0)
                    break;
            }
        } else if (const auto length = response.header("content-length")) {
            response.body = readExactly(std::stoull(*length));
        } else {
            response.body = readToEnd();
        }
        return response;
    }

    // Reads one chunk of a chunked body that is still being written.
    std::string readChunk()
    {
        const std::size_t size = std::stoul(readUntil("\r\n"), nullptr, 16);
        std::string data = readExactly(size);
        readExactly(2);
        return data;
    }

    // Everything until the server closes (or the timeout).
    std::string readToEnd()
    {
        std::string data = std::exchange(m_pending, {});
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

    // True when the server closed the connection (end of stream or reset) within the timeout.
    bool closedByPeer()
    {
        if (!m_pending.empty())
            return false;
        char byte;
        const ssize_t n = ::recv(m_fd, &byte, 1, 0);
        if (n > 0) {
            m_pending.push_back(byte);
            return false;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Reads and counts bytes until the connection ends, without keeping them.
    std::uint64_t drainCount()
    {
        std::uint64_t count = std::exchange(m_pending, {}).size();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return count;
            count += static_cast<std::uint64_t>(n);
        }
    }

    std::string readExactly(std::size_t count)
    {
        while (m_pending.size() < count)
            fill();
        std::string data = m_pending.substr(0, count);
        m_pending.erase(0, count);
        return data;
    }

private:
    std::string readUntil(const std::string &delimiter)
    {
        std::size_t at;
        while ((at = m_pending.find(delimiter)) == std::string::npos)
            fill();
        std::string data = m_pending.substr(0, at + delimiter.size());
        m_pending.erase(0, at + delimiter.size());
        return data;
    }

    void fill()
    {
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            throw std::runtime_error("connection ended before the response was complete");
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_pending;
};
