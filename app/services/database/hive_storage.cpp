#include "app/services/database/hive_storage.h"

#include <malloc.h>

#include <map>
#include <system_error>

#include "app/models/activity_log.h"
#include "app/models/daily_stats.h"
#include "app/models/focus_session.h"
#include "app/models/scheduled_session.h"
#include "app/models/streak_event.h"
#include "app/services/database/box_records.h"
#include "app/services/database/box_store.h"
#include "app/services/database/history_tables.h"
#include "app/services/database/kept_writes.h"
#include "app/services/storage/data_notices.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/async.h"
#include "platform/paths.h"

namespace tavix {

namespace fs = std::filesystem;

namespace {

// Copies one box file of an older build; false when a file-system error stopped it (the partial
// copy is removed and the box is tried again at the next start).
bool copyOldBox(const fs::path& oldFile, const fs::path& newFile) {
    std::error_code ec;
    fs::path temp = newFile;
    temp += ".migrating";
    fs::path oldWal = oldFile;
    oldWal += "-wal";
    fs::path newWal = newFile;
    newWal += "-wal";
    bool walCopied = false;
    auto cleanUp = [&] {
        std::error_code ignored;
        fs::remove(temp, ignored);
        if (walCopied) fs::remove(newWal, ignored);
    };
    if (fs::exists(temp, ec)) fs::remove(temp, ec);
    if (ec) return cleanUp(), false;
    fs::copy_file(oldFile, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) return cleanUp(), false;
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, ec);
    ec.clear();
    // A database that was not closed cleanly keeps its latest writes in the journal beside it.
    if (fs::exists(oldWal, ec) && !ec) {
        fs::copy_file(oldWal, newWal, fs::copy_options::overwrite_existing, ec);
        if (ec) return cleanUp(), false;
        walCopied = true;
    }
    ec.clear();
    fs::rename(temp, newFile, ec);
    if (ec) return cleanUp(), false;
    return true;
}

void migrateOldBoxes(const fs::path& documents, const fs::path& boxFolder) {
    std::error_code realEc;
    const fs::path realDocuments = fs::weakly_canonical(documents, realEc);
    if (text::toLowerAscii((realEc ? documents : realDocuments).lexically_normal().string()) ==
        text::toLowerAscii(boxFolder.lexically_normal().string()))
        return;
    for (std::string_view name : kBoxNames) {
        const fs::path oldFile = documents / (std::string(name) + ".hive");
        const fs::path newFile = boxFolder / (std::string(name) + ".hive");
        std::error_code ec;
        bool newExists = fs::exists(newFile, ec);
        if (ec) return;
        if (newExists) continue;
        bool oldExists = fs::exists(oldFile, ec);
        if (ec) return;
        if (!oldExists) continue;
        if (!copyOldBox(oldFile, newFile))
            log::debug("[Database] copy of old box " + std::string(name) + " failed; retried at next start");
    }
}

// What the user is told of a damaged box: which history, how much came back, where the damaged
// file is.
QString salvageNotice(const BoxSalvage& salvage) {
    static const std::map<std::string, QString> kWhat = {
        {"focus_sessions", QStringLiteral("focus session history")},
        {"daily_stats", QStringLiteral("daily statistics")},
        {"activity_logs", QStringLiteral("activity history")},
        {"scheduled_sessions", QStringLiteral("scheduled sessions")},
        {"streak_events", QStringLiteral("streak history")}};
    auto it = kWhat.find(salvage.box);
    const QString what = it != kWhat.end() ? it->second : QString::fromStdString(salvage.box);
    const QString recovered = salvage.recovered == 0 ? QStringLiteral("nothing could be recovered")
                              : salvage.recovered == 1
                                  ? QStringLiteral("1 entry was recovered")
                                  : QStringLiteral("%1 entries were recovered").arg(salvage.recovered);
    return QStringLiteral("The file of your %1 was damaged: %2. The damaged file is kept as %3.")
        .arg(what, recovered, QString::fromStdString(salvage.keptAs.filename().string()));
}

}  // namespace

fs::path hiveFolder() {
    return paths::appDataDir() / "hive";
}

QCoro::Task<> initializeHiveStorage() {
    const fs::path folder = hiveFolder();
    const fs::path documents = paths::documentsDir();
    // The folders are resolved once to their real paths: the boxes refuse a link anywhere in a
    // file's path, so a home reached through a link is opened by its real path.
    auto prepare = [folder, documents] {
        const fs::path data = paths::resolvePrivateDir(folder.parent_path());
        if (data.empty())
            throw fs::filesystem_error("cannot prepare the app data folder", folder.parent_path(),
                                       std::make_error_code(std::errc::permission_denied));
        const fs::path hive = paths::resolvePrivateDir(data / folder.filename());
        if (hive.empty())
            throw fs::filesystem_error("cannot create the box folder", folder,
                                       std::make_error_code(std::errc::permission_denied));
        migrateOldBoxes(documents, hive);
        return hive;
    };
    fs::path real = co_await runInBackground(std::move(prepare));
    BoxStore::instance().init(std::move(real));
}

QCoro::Task<> openHiveBoxes() {
    BoxStore& store = BoxStore::instance();
    std::vector<QCoro::Task<Box*>> opens;
    // The two large boxes are kept compact by the database service's tables.
    opens.push_back(store.openBox("focus_sessions", history::SessionTable::instance()));
    opens.push_back(store.openBox("daily_stats", boxrec::decoder<DailyStatsModel>()));
    opens.push_back(store.openBox("activity_logs", history::ActivityTable::instance()));
    opens.push_back(store.openBox("scheduled_sessions", boxrec::decoder<ScheduledSessionModel>()));
    opens.push_back(store.openBox("streak_events", boxrec::decoder<StreakEventModel>()));
    co_await whenAll(std::move(opens));
    for (const BoxSalvage& salvage : store.takeSalvages())
        DataNotices::instance().add(salvageNotice(salvage));
    // Writes the last run could not make before it ended.
    co_await keptwrites::takeBack();
    // The decoding left freed memory behind on the loading threads: give it back.
    co_await runInBackground([] { malloc_trim(0); });
}

namespace {

SharedTask<void>& opening() {
    static SharedTask<void> task;
    return task;
}

QCoro::Task<> initializeAndOpen() {
    co_await initializeHiveStorage();
    co_await openHiveBoxes();
}

}  // namespace

void startHiveStorage() {
    if (!opening().isValid()) opening() = SharedTask<void>(initializeAndOpen());
}

QCoro::Task<> hiveStorageOpened() {
    if (!opening().isValid()) co_return;
    SharedTask<void> task = opening();
    co_await task;
}

void resetHiveStorageForTests() {
    opening() = SharedTask<void>();
}

}  // namespace tavix
