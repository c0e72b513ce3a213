#pragma once

#include "domain/share_action.h"
#include "domain/share_mode.h"

#include <QtQml/qqmlregistration.h>

// The domain's enums as the views name them (ShareAction.Host, ShareMode.Lan); the domain
// itself stays free of QML.
namespace ShareActionsForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(ShareActions)
QML_NAMED_ELEMENT(ShareAction)
} // namespace ShareActionsForeign

namespace ShareModesForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(ShareModes)
QML_NAMED_ELEMENT(ShareMode)
} // namespace ShareModesForeign
