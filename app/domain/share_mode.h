#pragma once

#include <QObject>

namespace ShareModes {
Q_NAMESPACE

// The transport the user chose for a share.
enum class ShareMode { Lan, Internet };
Q_ENUM_NS(ShareMode)

} // namespace ShareModes

using ShareModes::ShareMode;
