/*
 * Keeps the text as UTF-8, the encoding message() decodes from.
 */
#include "platform/firebase/firebase_error.h"

FirebaseError::FirebaseError(const QString &message, int httpStatus)
    : std::runtime_error(message.toStdString())
    , m_httpStatus(httpStatus)
{
}
