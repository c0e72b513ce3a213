/*
 * Writes to the Qt application's clipboard at once; the coroutine never suspends.
 */
#include "platform/clipboard/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

QCoro::Task<> SystemClipboard::setText(QString text)
{
    QGuiApplication::clipboard()->setText(text);
    co_return;
}
