#pragma once

#include "domain/path_rules.h"

#include <QString>
#include <QStringList>

// The rules that confine a share's requests to the shared folder. Paths from the network
// are checked first and never repaired; containment is decided on fully resolved paths.

// The names of a relative path from the "path" parameter ("/" and "\" both separate them);
// empty for the top level. Throws MalformedRequestError for an absolute or drive-lettered
// path and for an empty, ".", ".." or NUL-bearing name.
QStringList validateRelativePath(const QString &text);

// Whether an entry, once its links are resolved, lies inside the root; false when it cannot be
// resolved.
bool isInsideRoot(const QString &root, const QString &entryPath);
