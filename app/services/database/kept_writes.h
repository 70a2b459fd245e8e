#pragma once
// Box writes the disk refused (a full disk, a read-only data folder): kept in memory, the newest per
// box and key, and written again in the order they were made until they land (UnsavedChanges,
// source kSource). What the writer does after a write (its cloud upload) happens once the write is
// on disk, now or when it lands. A box shows a kept write only once it has landed.
#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

#include "app/services/database/box_store.h"

namespace tavix::keptwrites {

inline constexpr const char* kSource = "history";

// Writes the value into the open box, then runs `after`. A write the disk refuses is kept (it
// replaces a kept write of the same key) and the task completes; `after` and then `landed` run
// when it lands. Other errors propagate. A null record: the box decodes the text. At the program's
// end, the kept writes are kept for the next start (UnsavedChanges::keepForNextStart).
QCoro::Task<> write(std::string box, std::string key, std::string text, BoxRecord record,
                    std::function<void()> after, std::function<void()> landed = {});
// A write of the key that is not a kept one (many values at once) leaves the kept write in place:
// the kept one is newer and lands after it.

// Takes back the writes an earlier run kept for the next start (the program ended before they
// landed): written now, or kept as any refused write. Once the boxes are open.
QCoro::Task<> takeBack();

// True while writes wait to land.
bool pending();
// Forgets every kept write, also those kept for the next start (the boxes were emptied for another
// account).
void forgetAll();
// Forgets the kept writes in memory, as the program's end does (tests).
void resetForTests();

}  // namespace tavix::keptwrites
