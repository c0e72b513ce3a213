#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <string>

// The application's own failures. Each kind has the exact text form that screens show.
class AppError : public std::exception
{
public:
    explicit AppError(QString message);
    const QString &message() const { return m_message; }
    // What a screen shows for this error.
    virtual QString text() const = 0;
    const char *what() const noexcept override;

private:
    QString m_message;
    mutable std::string m_what;
};

// The application's own refusals: share not found or expired, wrong password, not ready...
class StateError : public AppError
{
public:
    using AppError::AppError;
    QString text() const override;
};

// A selection of the wrong shape.
class UnsupportedOperationError : public AppError
{
public:
    using AppError::AppError;
    QString text() const override;
};

// A folder or file that is no longer available or readable.
class FileSystemError : public AppError
{
public:
    FileSystemError(QString message, QString path, std::optional<QString> osError = std::nullopt);
    const QString &path() const { return m_path; }
    const std::optional<QString> &osError() const { return m_osError; }
    QString text() const override;

private:
    QString m_path;
    std::optional<QString> m_osError;
};

// A programming error in an argument; never meant for users.
class InvalidArgumentError : public AppError
{
public:
    InvalidArgumentError(QString message, QString argumentName);
    const QString &argumentName() const { return m_argumentName; }
    QString text() const override;

private:
    QString m_argumentName;
};

// The text a screen shows for any caught exception: our own errors by their text form,
// outside services' errors by their own text.
QString errorText(const std::exception_ptr &error);
QString errorText(const std::exception &error);
