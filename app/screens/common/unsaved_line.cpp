/*
 * Builds an amber strip from a warning icon and a text inside a bordered surface, and keeps it in
 * step with the shared UnsavedChanges. The constructor subscribes to its change signal, then calls
 * refresh() once by hand, since a change made earlier would not be signalled again.
 */
#include "app/screens/common/unsaved_line.h"

#include <QHBoxLayout>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/icon.h"

namespace tavix {

UnsavedLine::UnsavedLine(ChangePlace place, QWidget* parent) : KitWidget(parent), place_(place) {
    setObjectName(QStringLiteral("unsavedLine"));
    auto* row = new QWidget();
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(14, 10, 14, 10);
    l->setSpacing(10);
    auto* icon = new ui::IconView(icons::warning, 20);
    icon->setColor(colors::amber());
    text_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withWeight(600).withColor(TavixPalette::tavixOnSurface(w));
    });
    text_->setObjectName(QStringLiteral("unsavedLineText"));
    text_->setWordWrap(true);
    l->addWidget(icon, 0, Qt::AlignVCenter);
    l->addWidget(text_, 1);
    auto* box = new ObsidianSurface(row);
    box->setPaddingPx(QMarginsF(0, 0, 0, 0));
    box->setColor(colors::withAlpha(colors::amber(), 0.12));
    box->setBorderColor(colors::withAlpha(colors::amber(), 0.5));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(box);
    connect(&UnsavedChanges::instance(), &UnsavedChanges::changed, this, [this] { refresh(); });
    refresh();
}

QString UnsavedLine::text() const {
    return text_->text();
}

void UnsavedLine::refresh() {
    const QString line = UnsavedChanges::instance().line(place_);
    // The signal names no place, so a change made elsewhere also lands here; comparing first
    // leaves an unchanged text alone.
    if (text_->text() != line) text_->setText(line);
    if (line.isEmpty()) {
        hide();
    } else if (parentWidget()) {
        // A widget without a parent would open as a window of its own, so show() waits until the
        // strip sits in a page.
        show();
    } else {
        // Not placed yet: shown with the page it goes on.
        setAttribute(Qt::WA_WState_ExplicitShowHide, false);
    }
}

}  // namespace tavix
