#pragma once
#include "app/screens/common/sheet_kit.h"

namespace tavix {

// "New rule": three type cards; closes with the FocusRuleType's index.
class TypePickerSheet : public SheetShell {
    Q_OBJECT
  public:
    TypePickerSheet();
};

}  // namespace tavix
