#include "services/internet/internet_share_source.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "platform/worker_thread.h"
#include "services/internet/internet_peer_session_manifest.h"
#include "services/internet/internet_peer_session_messages.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The size of the chunks open() hands out: whole frames, so that only a file's last frame is
// ever short.
constexpr qint64 readChunkBytes = 8 * PeerMessages::framePayloadBytes;

const QString folderGoneMessage = QStringLiteral("The selected folder is no longer available.");
const QString nothingReadableMessage
    = QStringLiteral("No readable files were found in the selection.");

} // namespace

struct InternetShareSource::Catalogue
{
    QList<InternetSharedFile> files;
    QHash<QString, QString> paths;
    QHash<QString, qsizetype> positions;
    QList<QByteArray> manifestMessages;
};

namespace {

using Catalogue = InternetShareSource::Catalogue;

fs::path nativePath(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

QString qtPath(const fs::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString osErrorText(const std::error_code &error)
{
    return QString::fromLocal8Bit(error.message());
}

QString resolvedPath(const QString &path)
{
    std::error_code error;
    const fs::path real = fs::canonical(nativePath(path), error);
    if (error)
        throw FileSystemError(
            QStringLiteral("Cannot resolve the real path"), path, osErrorText(error));
    return qtPath(real);
}

qint64 fileLength(const QString &path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(nativePath(path), error);
    if (error)
        throw FileSystemError(
            QStringLiteral("Cannot read the file's length"), path, osErrorText(error));
    return qint64(size);
}

void addFile(Catalogue &catalogue, const QString &realPath, QString relativePath, qint64 size)
{
    const QString id = QLatin1Char('f') + QString::number(catalogue.files.size() + 1);
    relativePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = relativePath.section(QLatin1Char('/'), -1);
    catalogue.positions.insert(id, catalogue.files.size());
    catalogue.files.append(InternetSharedFile(id, name, relativePath, size));
    catalogue.paths.insert(id, realPath);
}

Catalogue catalogueFolder(const QString &folder)
{
    std::error_code error;
    if (!fs::is_directory(nativePath(folder), error))
        throw FileSystemError(folderGoneMessage, folder);
    const QString root = resolvedPath(folder);
    // Only the file-system root ends with a separator; sharing all of it is refused.
    if (root.endsWith(QLatin1Char('/')))
        throw FileSystemError(nothingReadableMessage, QString());

    Catalogue catalogue;
    fs::path listed = nativePath(root);
    // Links are neither catalogued nor entered: only what really lies in the folder is offered,
    // so a listed file's path below the resolved root is its real path already.
    for (fs::recursive_directory_iterator entry(listed, fs::directory_options::none, error), end;
         !error && entry != end; entry.increment(error)) {
        listed = entry->path();
        struct stat status
        {
        };
        if (::lstat(listed.c_str(), &status) != 0) {
            error = std::error_code(errno, std::generic_category());
            break;
        }
        if (!S_ISREG(status.st_mode))
            continue;
        const QString real = qtPath(listed);
        if (const std::optional<QString> relative = relativePathWithin(root, real))
            addFile(catalogue, real, *relative, qint64(status.st_size));
    }
    if (error)
        throw FileSystemError(
            QStringLiteral("Directory listing failed"), qtPath(listed), osErrorText(error));
    return catalogue;
}

Catalogue catalogueFiles(const QStringList &paths)
{
    Catalogue catalogue;
    // Matched in lower case, so the guest can save every file on a case-insensitive system.
    UniqueNames names(Qt::CaseInsensitive);
    for (const QString &path : paths) {
        std::error_code error;
        // A file that is gone, or that became a folder, is left out without a word.
        if (!fs::is_regular_file(nativePath(path), error))
            continue;
        const QString real = resolvedPath(path);
        addFile(catalogue, real, names.claim(pathBasename(path)), fileLength(real));
    }
    return catalogue;
}

Catalogue buildCatalogue(const ShareSelection &selection)
{
    Catalogue catalogue = selection.kind() == ShareSelectionKind::Folder
        ? catalogueFolder(selection.folderPath())
        : catalogueFiles(selection.filePaths());
    if (catalogue.files.isEmpty())
        throw FileSystemError(nothingReadableMessage, QString());
    catalogue.manifestMessages = ManifestPages::build(catalogue.files);
    return catalogue;
}

std::shared_ptr<QFile> openForReading(const QString &path, qint64 offset)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        if (file->error() == QFileDevice::OpenError && !QFileInfo::exists(path))
            throw FileSystemError(InternetShareSource::fileGoneMessage, path);
        throw FileSystemError(QStringLiteral("Cannot open file"), path, file->errorString());
    }
    if (offset > 0 && !file->seek(offset))
        throw FileSystemError(QStringLiteral("Read failed"), path, file->errorString());
    return file;
}

// Fills a whole chunk unless the file ends first; slow storage may hand out less per read.
QByteArray readChunk(const std::shared_ptr<QFile> &file)
{
    QByteArray chunk(readChunkBytes, Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < readChunkBytes) {
        const qint64 read = file->read(chunk.data() + filled, readChunkBytes - filled);
        if (read < 0)
            throw FileSystemError(
                QStringLiteral("Read failed"), file->fileName(), file->errorString());
        if (read == 0)
            break;
        filled += read;
    }
    chunk.truncate(filled);
    return chunk;
}

// Opens and reads on worker threads, so slow or sleeping storage never stalls the interface.
// Each read holds the file too: a stream dropped during a read does not close it under the read.
QCoro::AsyncGenerator<QByteArray> readChunks(QString path, qint64 offset)
{
    const std::shared_ptr<QFile> file = co_await runOnWorkerThread(openForReading, path, offset);
    while (true) {
        QByteArray chunk = co_await runOnWorkerThread(readChunk, file);
        if (chunk.isEmpty())
            co_return;
        co_yield chunk;
    }
}

} // namespace

const QString InternetShareSource::fileGoneMessage
    = QStringLiteral("The file is no longer available.");

InternetShareSource::InternetShareSource(Catalogue catalogue)
    : m_files(std::move(catalogue.files))
    , m_paths(std::move(catalogue.paths))
    , m_positions(std::move(catalogue.positions))
    , m_manifestMessages(std::move(catalogue.manifestMessages))
{
}

const InternetSharedFile *InternetShareSource::file(const QString &id) const
{
    const auto position = m_positions.constFind(id);
    return position == m_positions.constEnd() ? nullptr : &m_files.at(*position);
}

QCoro::Task<InternetShareSource> InternetShareSource::fromSelection(ShareSelection selection)
{
    // A large folder takes a while to walk; the interface keeps running meanwhile.
    co_return InternetShareSource(co_await runOnWorkerThread(buildCatalogue, std::move(selection)));
}

QCoro::AsyncGenerator<QByteArray> InternetShareSource::open(const QString &id, qint64 offset) const
{
    const auto path = m_paths.constFind(id);
    if (path == m_paths.constEnd())
        throw InvalidArgumentError(
            QStringLiteral("Unknown file: \"%1\"").arg(id), QStringLiteral("id"));
    return readChunks(*path, offset);
}
