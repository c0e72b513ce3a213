#pragma once

#include <QObject>

namespace ShareActions {
Q_NAMESPACE

// Host makes something available; access reaches what another device shares.
enum class ShareAction { Host, Access };
Q_ENUM_NS(ShareAction)

} // namespace ShareActions

using ShareActions::ShareAction;
