#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The system clipboard.
class Clipboard
{
public:
    virtual ~Clipboard() = default;
    // Completes when the text is on the clipboard.
    virtual QCoro::Task<> setText(QString text) = 0;
};

// The clipboard of the running GUI application.
class SystemClipboard : public Clipboard
{
public:
    QCoro::Task<> setText(QString text) override;
};
