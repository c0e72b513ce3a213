/*
 * Gives each kind of application error its wording and reduces a caught exception to one string.
 * The kinds differ only in how text() wraps the shared message; what() and errorText() both reach
 * it by virtual dispatch.
 */
#include "domain/errors.h"

AppError::AppError(QString message)
    : m_message(std::move(message))
{
}

const char *AppError::what() const noexcept
{
    // Built on the first call and kept in the object, because the returned pointer must stay valid
    // after this function ends.
    if (m_what.empty())
        m_what = text().toStdString();
    return m_what.c_str();
}

QString StateError::text() const
{
    return QStringLiteral("Bad state: ") + message();
}

QString UnsupportedOperationError::text() const
{
    return QStringLiteral("Unsupported operation: ") + message();
}

FileSystemError::FileSystemError(QString message, QString path, std::optional<QString> osError)
    : AppError(std::move(message))
    , m_path(std::move(path))
    , m_osError(std::move(osError))
{
}

QString FileSystemError::text() const
{
    // Both values go in with one arg() call, so a "%2" inside the message is not taken for a
    // marker.
    QString result = QStringLiteral("FileSystemException: %1, path = '%2'").arg(message(), m_path);
    if (m_osError)
        result += QStringLiteral(" (%1)").arg(*m_osError);
    return result;
}

InvalidArgumentError::InvalidArgumentError(QString message, QString argumentName)
    : AppError(std::move(message))
    , m_argumentName(std::move(argumentName))
{
}

QString InvalidArgumentError::text() const
{
    return QStringLiteral("Invalid argument(s) (%1): %2").arg(m_argumentName, message());
}

QString errorText(const std::exception &error)
{
    if (const auto *appError = dynamic_cast<const AppError *>(&error))
        return appError->text();
    return QString::fromUtf8(error.what());
}

QString errorText(const std::exception_ptr &error)
{
    // Rethrowing gives access to the object behind the pointer, which must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
