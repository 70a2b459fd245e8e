#pragma once
// The one line a screen shows while a change made on it has not taken (a write the disk refused,
// tried again until it lands): an amber strip with the text of UnsavedChanges for its place,
// hidden while there is none. Put it in the page frame's status line.
#include "app/services/storage/unsaved_changes.h"
#include "app/widgets/kit_base.h"

namespace tavix {

class UnsavedLine : public KitWidget {
    Q_OBJECT
  public:
    explicit UnsavedLine(ChangePlace place, QWidget* parent = nullptr);
    QString text() const;

  private:
    void refresh();
    ChangePlace place_;
    KitText* text_;
};

}  // namespace tavix
