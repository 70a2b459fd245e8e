/*
 * Turns a list of plain specs into clickable rows. The group builds one tile per spec, in order,
 * and each tile keeps its own spec, runs its callback on a click and reports a height that depends
 * on its width.
 */
#pragma once
// A titled group of navigation tiles in one rounded box: each tile an icon badge, a title, a
// subtitle, an optional value and a chevron.
#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <functional>
#include <optional>
#include <vector>

#include "app/widgets/kit_base.h"
#include "engine/ui/icon.h"

namespace tavix {

struct ShieldTileSpec {
    ui::IconGlyph icon;
    // Tints the badge and its icon; unset means the muted text colour.
    std::optional<QColor> accent;
    QString title;
    QString subtitle;
    // Unset and empty are treated alike: no value is drawn and the texts get its room.
    std::optional<QString> value;
    // May be empty, in which case a click does nothing.
    std::function<void()> onTap;
};

class ShieldTile : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ShieldTile(ShieldTileSpec spec, QWidget* parent = nullptr);
    const ShieldTileSpec& spec() const { return spec_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QString shownValue() const;
    std::pair<double, double> textSpan(int width) const;
    int textHeight(int width) const;
    ShieldTileSpec spec_;
    KitText* title_;
    KitText* subtitle_;
};

class ShieldTileGroup : public KitWidget {
    Q_OBJECT
  public:
    ShieldTileGroup(const QString& title, std::vector<ShieldTileSpec> tiles, QWidget* parent = nullptr);
    QList<ShieldTile*> tiles() const { return tiles_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QWidget* box_;
    // In display order, which the divider painting relies on; the widgets belong to box_ as their
    // Qt parent.
    QList<ShieldTile*> tiles_;
};

}  // namespace tavix
