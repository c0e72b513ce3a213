/*
 * Stores each copied text in a public field, replacing the one before.
 */
#pragma once

#include "platform/clipboard/clipboard.h"

// Keeps what was copied.
class FakeClipboard : public Clipboard
{
public:
    QCoro::Task<> setText(QString value) override
    {
        text = std::move(value);
        co_return;
    }

    QString text;
};
