/*
 * Looks up headers and splits the target of an HTTP message, owns the descriptor of a file being
 * served, and converts between HTTP dates and epoch seconds. Lookups scan the header list from the
 * front and hand out views into the message, so a view lasts no longer than the string it points
 * into. A file comes from open(), which passes its descriptor to adopt() for checking, and moves
 * then carry ownership on. Date parsing runs a cursor through small readers that advance it on a
 * match, then has timegm() turn the collected fields into seconds.
 */
#include "platform/http/http_message.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

bool httpHeaderNameEquals(std::string_view a, std::string_view b)
{
    // Folds ASCII letters by hand, so the result doesn't depend on the locale and bytes above 127
    // must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // The size test has to come first: std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
        return lower(x) == lower(y);
    });
}

// The first match wins when a name is repeated; headerValues() gives the others too. A header with
// an empty value yields an empty view, not nullopt.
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
    // Without a '?', find() returns npos and substr() takes the whole target.
    return all.substr(0, all.find('?'));
}

std::string_view HttpRequest::query() const
{
    const std::string_view all(target);
    const auto mark = all.find('?');
    // Splits at the first '?': "/a?b=1?c" has the path "/a" and the query "b=1?c". "/a" and "/a?"
    // both give an empty query.
    return mark == std::string_view::npos ? std::string_view() : all.substr(mark + 1);
}

HttpFile HttpFile::open(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path);
    return adopt(fd);
}

// Takes ownership of fd from the call on: it is closed on failure too, so a caller must not close
// it after an exception.
HttpFile HttpFile::adopt(int fd)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category());
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw std::system_error(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, std::generic_category());
    }
    // The identity is a snapshot from this moment: device, inode, size and modification time.
    // Later changes to the file don't show in it.
    return HttpFile(fd,
        {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec,
            status.st_mtim.tv_nsec});
}

HttpFile::HttpFile(int fd, Identity identity)
    : m_fd(fd)
    , m_identity(identity)
{
}

// Leaves -1 behind, so that a single object closes the descriptor.
HttpFile::HttpFile(HttpFile &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_identity(other.m_identity)
{
}

HttpFile &HttpFile::operator=(HttpFile &&other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_identity = other.m_identity;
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
    // Removes every header of that name, whatever its case, and the new one goes to the end.
    // addHeader() leaves existing ones in place, for names that may repeat.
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

namespace {

// English names whatever the process's locale, which strftime and strptime would follow.
constexpr std::array<std::string_view, 7> dayNames
    = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> monthNames
    = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Digits are collected lowest first and written out in reverse: 6 with width 2 stores "6", pads
// one '0' and gives "06". A value wider than width isn't cut. Expects no negative value.
void appendDigits(std::string &out, int value, int width)
{
    std::array<char, 12> digits {};
    int n = 0;
    do {
        digits[std::size_t(n++)] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < int(digits.size()));
    for (int i = n; i < width; ++i)
        out += '0';
    while (n > 0)
        out += digits[std::size_t(--n)];
}

// Reads exactly `width` digits (or 1-2 for width 0) at `at`.
std::optional<int> readNumber(std::string_view text, std::size_t &at, std::size_t width)
{
    std::size_t end = at;
    // Stops at width even if more digits follow: "123" with width 2 gives 12, and the caller's
    // next literal then fails on the '3'. On failure the cursor stays put.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9'
        && (width == 0 ? end - at < 2 : end - at < width))
        ++end;
    if (end == at || (width != 0 && end - at != width))
        return std::nullopt;
    int value = 0;
    for (; at < end; ++at)
        value = value * 10 + (text[at] - '0');
    return value;
}

bool readLiteral(std::string_view text, std::size_t &at, std::string_view literal)
{
    // The cursor must not be past the end, or substr() throws; at the end itself it simply finds
    // no match.
    if (text.substr(at, literal.size()) != literal)
        return false;
    at += literal.size();
    return true;
}

std::optional<int> readMonth(std::string_view text, std::size_t &at)
{
    // Trying names in turn works because a failed readLiteral() leaves the cursor alone. The index
    // counts from 0, as tm_mon does.
    for (std::size_t i = 0; i < monthNames.size(); ++i) {
        if (readLiteral(text, at, monthNames[i]))
            return int(i);
    }
    return std::nullopt;
}

bool readTime(std::string_view text, std::size_t &at, std::tm &utc)
{
    const auto hour = readNumber(text, at, 2);
    if (!hour || !readLiteral(text, at, ":"))
        return false;
    const auto minute = readNumber(text, at, 2);
    if (!minute || !readLiteral(text, at, ":"))
        return false;
    const auto second = readNumber(text, at, 2);
    // Second 60 is let through for leap seconds; timegm() carries it into the next minute.
    if (!second || *hour > 23 || *minute > 59 || *second > 60)
        return false;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    return true;
}

// Takes utc by value because timegm() normalizes the fields it is given. Day 0 is refused here, as
// timegm() would turn it into the last day of the previous month.
std::optional<std::int64_t> secondsOf(std::tm utc, int day)
{
    if (day < 1 || day > 31)
        return std::nullopt;
    utc.tm_mday = day;
    return static_cast<std::int64_t>(::timegm(&utc));
}

} // namespace

std::string formatHttpDate(std::int64_t secsSinceEpoch)
{
    const std::time_t time = static_cast<std::time_t>(secsSinceEpoch);
    std::tm utc {};
    // Years that don't fit four digits give an empty string, which callers must expect.
    if (!gmtime_r(&time, &utc) || utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999)
        return {};
    std::string text;
    // The length of "Sun, 06 Nov 1994 08:49:37 GMT".
    text.reserve(29);
    text.append(dayNames[std::size_t(utc.tm_wday)]).append(", ");
    appendDigits(text, utc.tm_mday, 2);
    text.append(" ").append(monthNames[std::size_t(utc.tm_mon)]).append(" ");
    appendDigits(text, utc.tm_year + 1900, 4);
    text += ' ';
    appendDigits(text, utc.tm_hour, 2);
    text += ':';
    appendDigits(text, utc.tm_min, 2);
    text += ':';
    appendDigits(text, utc.tm_sec, 2);
    text += " GMT";
    return text;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text)
{
    std::tm utc {};
    std::size_t at = 0;
    const std::size_t comma = text.find(',');
    // A comma tells the first two formats from asctime(). The day name before it is skipped
    // unchecked.
    if (comma != std::string_view::npos) {
        at = comma + 1;
        if (!readLiteral(text, at, " "))
            return std::nullopt;
        const auto day = readNumber(text, at, 2);
        if (!day)
            return std::nullopt;
        // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" or RFC 850 "Sunday, 06-Nov-94 ...".
        const bool imf = readLiteral(text, at, " ");
        if (!imf && !readLiteral(text, at, "-"))
            return std::nullopt;
        const auto month = readMonth(text, at);
        if (!month || !readLiteral(text, at, imf ? " " : "-"))
            return std::nullopt;
        const auto year = readNumber(text, at, imf ? 4 : 2);
        if (!year || !readLiteral(text, at, " ") || !readTime(text, at, utc)
            || !readLiteral(text, at, " GMT") || at != text.size())
            return std::nullopt;
        utc.tm_mon = *month;
        // RFC 9110: a two-digit year more than 50 years ahead is in the past century.
        utc.tm_year = imf ? *year - 1900 : (*year < 70 ? *year + 100 : *year);
        return secondsOf(utc, *day);
    }
    // asctime(): "Sun Nov  6 08:49:37 1994".
    at = 3;
    // The size test guards the read at offset 3, just past the day name, which isn't checked here
    // either.
    if (text.size() < 4 || !readLiteral(text, at, " "))
        return std::nullopt;
    const auto month = readMonth(text, at);
    if (!month || !readLiteral(text, at, " "))
        return std::nullopt;
    // May fail: a one-digit day is padded with a second space ("Nov  6"), a two-digit one isn't
    // ("Nov 16").
    readLiteral(text, at, " ");
    const auto day = readNumber(text, at, 0);
    if (!day || !readLiteral(text, at, " ") || !readTime(text, at, utc)
        || !readLiteral(text, at, " "))
        return std::nullopt;
    const auto year = readNumber(text, at, 4);
    // Text left after the year makes the date invalid.
    if (!year || at != text.size())
        return std::nullopt;
    utc.tm_mon = *month;
    utc.tm_year = *year - 1900;
    return secondsOf(utc, *day);
}
