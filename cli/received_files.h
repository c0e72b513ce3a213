#pragma once

#include "domain/internet_shared_file.h"

#include <QList>
#include <QString>
#include <QStringList>

// What a receive fetches from a share's file list, which is untrusted: the host decides every
// path in it.
struct ReceivePlan
{
    // In manifest order.
    QList<InternetSharedFile> files;
    // One sentence per file that is not fetched because of its path.
    QStringList refusals;
    // Requested paths that name no file of the share.
    QStringList unmatched;
};

// The files the request names (a file's relative path, or a folder above files; every file
// when the request is empty), without those whose path could lead outside folder, collides
// with an earlier file's once letter case is ignored, or passes through a link or a file that
// is already in folder.
ReceivePlan planReceive(
    const QList<InternetSharedFile> &manifest, const QStringList &requested, const QString &folder);
