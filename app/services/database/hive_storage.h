#pragma once
// Start-up of the box store: the box folder "hive" in the app's data folder, a one-time copy of
// box files that older builds kept in the documents folder, and the opening of the five boxes.
#include <qcoro/qcorotask.h>

#include <array>
#include <filesystem>
#include <string_view>

namespace tavix {

// The five boxes, in box order (the order in which they are listed, opened, copied and cleared).
inline constexpr std::array<std::string_view, 5> kBoxNames = {
    "focus_sessions", "daily_stats", "activity_logs", "scheduled_sessions", "streak_events"};

// The box folder: <app data folder>/hive.
std::filesystem::path hiveFolder();

// Creates the box folder, copies each "<box>.hive" of the documents folder that the box folder
// lacks (through "<box>.hive.migrating", the old file left in place), and initialises the box
// store on the folder. Fails when the folder cannot be made.
QCoro::Task<> initializeHiveStorage();

// Opens the five boxes, all five together, each decoding its records. Call after
// initializeHiveStorage and before any other use of the boxes.
QCoro::Task<> openHiveBoxes();

// The app's start: both steps above, started now and run without blocking the event loop; the
// database service waits for them (DatabaseService::getInstance). A second call does nothing.
void startHiveStorage();
// Completes once the stores started by startHiveStorage are open (at once when none were
// started); throws what made the opening fail.
QCoro::Task<> hiveStorageOpened();
// Tests: forgets the started opening.
void resetHiveStorageForTests();

}  // namespace tavix
