/*
 * Queues each distinct notice text once per run, signals its arrival and hands over all waiting
 * texts together.
 */
#include "app/services/storage/data_notices.h"

#include <utility>

namespace tavix {

DataNotices& DataNotices::instance() {
    static DataNotices notices;
    return notices;
}

void DataNotices::add(QString text) {
    if (text.isEmpty() || m_told.contains(text)) return;
    m_told.insert(text);
    m_pending << std::move(text);
    emit added();
}

QStringList DataNotices::take() {
    // Only the queue is emptied; m_told still refuses texts already taken.
    return std::exchange(m_pending, {});
}

}  // namespace tavix
