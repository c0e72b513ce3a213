/*
 * Pins the texts errorText gives for the application's own errors, for standard exceptions and for
 * thrown values that are no exceptions. Strings are compared whole, so a changed prefix, quote or
 * bracket shows up here.
 */
#include "domain/errors.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// Holding the error as an exception_ptr lets unrelated exception types share one table.
struct TextCase
{
    const char *name;
    std::exception_ptr error;
    QString text;
};

TEST(Errors, TextForms)
{
    // The operating system's message is added in brackets only when it was given, while the path
    // is printed even when empty, as path = ''.
    const TextCase cases[] = {
        {"State", std::make_exception_ptr(StateError("This share has expired.")),
         "Bad state: This share has expired."},
        {"Unsupported",
         std::make_exception_ptr(UnsupportedOperationError("Only one folder can be shared.")),
         "Unsupported operation: Only one folder can be shared."},
        {"FileSystemWithOsError",
         std::make_exception_ptr(FileSystemError("Folder not found", "/srv/gone",
                                                 QStringLiteral("No such file or directory"))),
         "FileSystemException: Folder not found, path = '/srv/gone' (No such file or directory)"},
        {"FileSystemWithoutPath",
         std::make_exception_ptr(FileSystemError("No readable files were selected", "")),
         "FileSystemException: No readable files were selected, path = ''"},
        {"OutsideService", std::make_exception_ptr(std::runtime_error("Permission denied")),
         "Permission denied"},
        {"NonAscii", std::make_exception_ptr(StateError(QString::fromUtf8("Ordner „Fotos“ fehlt."))),
         QString::fromUtf8("Bad state: Ordner „Fotos“ fehlt.")},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(errorText(c.error), c.text) << c.name;
}

TEST(Errors, WhatCarriesTheTextFormAsUtf8)
{
    const StateError error(QString::fromUtf8("Schön."));
    // what() returns bytes, so ö is spelled as its UTF-8 pair c3 b6.
    EXPECT_STREQ(error.what(), "Bad state: Sch\xc3\xb6n.");
}

TEST(Errors, SomethingThatIsNoExceptionStillHasAText)
{
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "Unknown error");
}

} // namespace
