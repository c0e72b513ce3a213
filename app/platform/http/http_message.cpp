#include "platform/http/http_message.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

bool httpHeaderNameEquals(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
        return lower(x) == lower(y);
    });
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    for (const HttpHeader &h : headers) {
        if (httpHeaderNameEquals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> HttpRequest::headerValues(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (const HttpHeader &h : headers) {
        if (httpHeaderNameEquals(h.name, name))
            values.emplace_back(h.value);
    }
    return values;
}

std::string_view HttpRequest::path() const
{
    const std::string_view all(target);
    return all.substr(0, all.find('?'));
}

std::string_view HttpRequest::query() const
{
    const std::string_view all(target);
    const auto mark = all.find('?');
    return mark == std::string_view::npos ? std::string_view() : all.substr(mark + 1);
}

HttpFile HttpFile::open(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path);
    return adopt(fd);
}

HttpFile HttpFile::adopt(int fd)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category());
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw std::system_error(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, std::generic_category());
    }
    return HttpFile(fd, static_cast<std::uint64_t>(status.st_size));
}

HttpFile::HttpFile(int fd, std::uint64_t size)
    : m_fd(fd)
    , m_size(size)
{
}

HttpFile::HttpFile(HttpFile &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_size(other.m_size)
{
}

HttpFile &HttpFile::operator=(HttpFile &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
    }
    return *this;
}

HttpFile::~HttpFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void HttpResponse::setHeader(std::string_view name, std::string value)
{
    std::erase_if(headers, [&](const HttpHeader &h) { return httpHeaderNameEquals(h.name, name); });
    headers.push_back({std::string(name), std::move(value)});
}

void HttpResponse::addHeader(std::string name, std::string value)
{
    headers.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (const HttpHeader &h : headers) {
        if (httpHeaderNameEquals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}
