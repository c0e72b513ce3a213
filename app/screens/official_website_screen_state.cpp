/*
 * Confines an embedded web view to one host and drives it by property and method names instead of
 * a concrete type. viewCreated() has to hand over the view first: without one, handleBack() closes
 * the screen, while goHome() and refresh() do nothing. checkNavigation() and reportProgress() work
 * without a view.
 */
#include "screens/official_website_screen_state.h"

#include "build_settings.h"

#include <QVariant>
#include <algorithm>

OfficialWebsiteScreenState::OfficialWebsiteScreenState(QObject *parent)
    : QObject(parent)
{
}

QUrl OfficialWebsiteScreenState::officialSite()
{
    static const QUrl site(QString::fromUtf8(
        buildsettings::officialSite.data(), qsizetype(buildsettings::officialSite.size())));
    return site;
}

bool OfficialWebsiteScreenState::isAllowed(const QUrl &target, const QUrl &site)
{
    return target.isValid() && target.scheme() == QLatin1String("https") && !target.host().isEmpty()
        && target.host() == site.host();
}

QString OfficialWebsiteScreenState::blockedNotice()
{
    return QStringLiteral("External navigation was blocked for safety.");
}

void OfficialWebsiteScreenState::viewCreated(QObject *controller)
{
    // Not owned: the QPointer turns null when the view is destroyed, which the null checks below
    // rely on.
    m_controller = controller;
    emit controllerChanged();
}

void OfficialWebsiteScreenState::reportProgress(int percent)
{
    // For example 45 gives 0.45, 130 gives 1 and -5 gives 0.
    const qreal progress = qreal(std::clamp(percent, 0, fullProgressPercent)) / fullProgressPercent;
    // qFuzzyCompare() is relative and of no use near 0, hence the shift by 1.
    if (qFuzzyCompare(progress + 1, m_progress + 1))
        return;
    m_progress = progress;
    emit progressChanged();
}

bool OfficialWebsiteScreenState::checkNavigation(const QUrl &target)
{
    if (isAllowed(target))
        return true;
    emit noticeRequested(blockedNotice(), blockedNoticeMs);
    return false;
}

void OfficialWebsiteScreenState::handleBack()
{
    // An answer that is missing or not a boolean counts as "cannot go back".
    const QVariant canGoBack = m_controller ? m_controller->property("canGoBack") : QVariant();
    if (canGoBack.typeId() == QMetaType::Bool && canGoBack.toBool()) {
        QMetaObject::invokeMethod(m_controller, "goBack");
        return;
    }
    emit closeRequested();
}

void OfficialWebsiteScreenState::goHome()
{
    if (m_controller)
        m_controller->setProperty("url", officialSite());
}

void OfficialWebsiteScreenState::refresh()
{
    if (m_controller)
        QMetaObject::invokeMethod(m_controller, "reload");
}
