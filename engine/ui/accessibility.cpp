#include "engine/ui/accessibility.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QFocusFrame>
#include <QMenu>
#include <QPointer>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QWidget>
#include <vector>

#include "engine/ui/announce.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/plain_text.h"

namespace tavix::ui {

namespace {

// The child widgets a reader sees: as Qt lists them (no windows, menus or focus frames), and while
// a modal overlay is open in the window only the way down to it (and the window's announcements).
QList<QWidget*> readableChildren(const QWidget* w) {
    QList<QWidget*> out;
    const QWidget* modal = OverlayHost::modalLayer(w->window());
    const bool insideModal = !modal || modal == w || modal->isAncestorOf(w);
    if (!insideModal && !w->isAncestorOf(modal)) return out;  // behind the modal: nothing
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (!c || c->isWindow() || qobject_cast<QFocusFrame*>(c) || qobject_cast<QMenu*>(c)) continue;
        if (!insideModal && c != modal && !c->isAncestorOf(modal) && !isAnnouncer(c)) continue;
        out << c;
    }
    return out;
}

const char* const kFallbackNameProp = "_tavixFallbackName";
const char* const kGroupProp = "_tavixGroup";
const char* const kTitledGroupProp = "_tavixTitledGroup";
const char* const kPageTitleProp = "_tavixPageTitle";
const char* const kLabelForName = "_tavixLabelFor";
const char* const kToldOffscreenProp = "_tavixToldOffscreen";

// What a label names (setLabelFor), kept beside the label.
class LabelTarget final : public QObject {
  public:
    LabelTarget(QWidget* label, QWidget* target) : QObject(label), target(target) {
        setObjectName(QLatin1String(kLabelForName));
    }
    QPointer<QWidget> target;
};

QWidget* labelTargetOf(const QWidget* label) {
    auto* t = label->findChild<LabelTarget*>(QLatin1String(kLabelForName), Qt::FindDirectChildrenOnly);
    return t ? t->target.data() : nullptr;
}

// The title of the page shown in container, as a reader reads it; empty when none is shown.
QString pageTitleIn(const QWidget* container) {
    for (QWidget* w : container->findChildren<QWidget*>()) {
        if (!w->property(kPageTitleProp).toBool() || !w->isVisibleTo(container)) continue;
        QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
        const QString title = i ? i->text(QAccessible::Name).simplified() : QString();
        if (!title.isEmpty()) return title;
    }
    return {};
}

// Held by a scroll area wholly outside what its view shows, yet inside the window: covered there by
// what lies around the view (a pinned bar of buttons, a header), where a reader reviewing the
// screen would meet it in their place. What lies beyond the window's edges a reader clips itself.
bool scrolledOutOfView(const QWidget* w) {
    const QWidget* window = w->window();
    for (const QWidget* view = w->parentWidget(); view && view != window; view = view->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(view->parentWidget());
        if (!area || area->viewport() != view) continue;
        if (!QRect(w->mapTo(view, QPoint(0, 0)), w->size()).intersects(view->rect()))
            return QRect(w->mapTo(window, QPoint(0, 0)), w->size()).intersects(window->rect());
    }
    return false;
}

// Tooltips are rich text; outside text in them is escaped.
QString plainTooltip(const QString& tip) {
    if (!tip.contains(QLatin1Char('&')) && !Qt::mightBeRichText(tip)) return tip;
    return QTextDocumentFragment::fromHtml(tip).toPlainText();
}

AccessibleControl* controlOf(QWidget* w) {
    return dynamic_cast<AccessibleControl*>(w);
}

QList<AccessiblePaintedTexts::Text> paintedTextsOf(const QWidget* w) {
    const auto* texts = dynamic_cast<const AccessiblePaintedTexts*>(w);
    return texts ? texts->accessibleTexts() : QList<AccessiblePaintedTexts::Text>();
}

// One text a widget draws itself: a label with no object of its own, its place the widget's.
class PaintedTextAccessible : public QAccessibleInterface {
  public:
    PaintedTextAccessible(QWidget* owner, int index) : owner_(owner), index_(index) {}
    bool isValid() const override { return owner_ && index_ < paintedTextsOf(owner_).size(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return owner_ ? owner_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return owner_ ? QAccessible::queryAccessibleInterface(owner_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return {};
        const auto texts = paintedTextsOf(owner_);
        return index_ < texts.size() ? texts.at(index_).text : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!owner_) return {};
        const auto texts = paintedTextsOf(owner_);
        if (index_ >= texts.size()) return {};
        const QRect r = texts.at(index_).rect;
        return QRect(owner_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!owner_ || !owner_->isVisible())
            s.invisible = true;
        else if (scrolledOutOfView(owner_))
            s.offscreen = true;
        s.readOnly = true;
        return s;
    }
    const QWidget* owner() const { return owner_; }
    int index() const { return index_; }

  private:
    QPointer<QWidget> owner_;
    int index_;
};

// A widget without an interface of Qt's own: a window, a plain container, a plain text, or a
// control that paints itself. What it is, is asked each time, so an interface made while the
// widget was still being built (Qt makes one on the first accessibility event) stays true.
class WidgetAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit WidgetAccessible(QWidget* w, QAccessible::Role fallback = QAccessible::Client)
        : QAccessibleWidget(w, fallback), fallback_(fallback) {}

    QAccessible::Role role() const override {
        if (AccessibleControl* c = controlOf(widget())) return c->accessibleRole();
        if (const auto d = OverlayHost::dialogTextsOf(widget()))
            return d->alert ? QAccessible::AlertMessage : QAccessible::Dialog;
        if (qobject_cast<PlainText*>(widget())) return QAccessible::StaticText;
        if (widget()->isWindow()) return QAccessible::Window;
        if (widget()->property(kGroupProp).toBool() &&
            (!widget()->property(kTitledGroupProp).toBool() || !pageTitleIn(widget()).isEmpty()))
            return QAccessible::Grouping;
        return fallback_;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // A box that hands its focus to the control inside (a field's frame) is no stop of its
        // own: the reader stops at that control.
        if (widget()->focusProxy()) {
            s.focusable = false;
            s.focused = false;
        }
        addOwnState(s);
        if (AccessibleControl* c = controlOf(widget())) c->addAccessibleState(s);
        if (OverlayHost::dialogTextsOf(widget())) s.modal = true;
        if (!s.invisible && scrolledOutOfView(widget())) s.offscreen = true;
        // What a reader was told, so that scrolling tells it of a change (it keeps what it read).
        const QVariant told = widget()->property(kToldOffscreenProp);
        if (!told.isValid() || told.toBool() != bool(s.offscreen))
            widget()->setProperty(kToldOffscreenProp, bool(s.offscreen));
        return s;
    }
    QString text(QAccessible::Text t) const override {
        AccessibleControl* c = controlOf(widget());
        if (t == QAccessible::Value && c) return c->accessibleValueText();
        if (t == QAccessible::Name || t == QAccessible::Description) {
            if (const auto d = OverlayHost::dialogTextsOf(widget()))
                return t == QAccessible::Name ? d->title : d->message;
        }
        if (t == QAccessible::Description && c && widget()->accessibleDescription().isEmpty()) {
            const QString said = c->accessibleDescriptionText();
            if (!said.isEmpty()) return said;
            // A progress bar's value as shown ("3m", "1 of 2 focus blocks done"), which the bridge
            // carries only as a number.
            const QString value =
                c->accessibleRole() == QAccessible::ProgressBar ? c->accessibleValueText() : QString();
            if (!value.isEmpty()) return value;
        }
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            if (auto* text = qobject_cast<PlainText*>(widget())) return text->text();
            if (widget()->property(kTitledGroupProp).toBool()) return pageTitleIn(widget());
            // A control shown by an icon alone is named by its tooltip.
            if (namedByTooltip()) return plainTooltip(widget()->toolTip());
            const QString fallback = widget()->property(kFallbackNameProp).toString();
            if (!fallback.isEmpty()) return fallback;
        }
        // Qt describes a widget by its tooltip; one that names it already is not read twice.
        if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty() && namedByTooltip())
            return QString();
        return QAccessibleWidget::text(t);
    }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        auto out = QAccessibleWidget::relations(match);
        if (match & QAccessible::Labelled)
            if (QWidget* target = labelTargetOf(widget()))
                if (QAccessibleInterface* i = QAccessible::queryAccessibleInterface(target))
                    out.append({i, QAccessible::Labelled});
        return out;
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) {
            AccessibleControl* c = controlOf(widget());
            if (c && c->accessibleRange()) return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(t);
    }

    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled() && pressable()) names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == pressAction() && widget()->isEnabled() && pressable()) {
            press();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

    ~WidgetAccessible() override {
        for (QAccessible::Id id : textIds_) QAccessible::deleteAccessibleInterface(id);
    }

    // The child widgets, then the texts the widget draws itself.
    int childCount() const override {
        return static_cast<int>(readableChildren(widget()).size() + paintedTextsOf(widget()).size());
    }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> list = readableChildren(widget());
        if (index < 0) return nullptr;
        if (index < list.size()) return QAccessible::queryAccessibleInterface(list.at(index));
        const int text = index - static_cast<int>(list.size());
        if (text >= paintedTextsOf(widget()).size()) return nullptr;
        while (static_cast<int>(textIds_.size()) <= text)
            textIds_.push_back(QAccessible::registerAccessibleInterface(
                new PaintedTextAccessible(widget(), static_cast<int>(textIds_.size()))));
        return QAccessible::accessibleInterface(textIds_[static_cast<std::size_t>(text)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        if (const auto* painted = dynamic_cast<const PaintedTextAccessible*>(child))
            return painted->owner() == widget() && painted->index() < paintedTextsOf(widget()).size()
                       ? static_cast<int>(readableChildren(widget()).size()) + painted->index()
                       : -1;
        if (!child->object() || !child->object()->isWidgetType()) return -1;
        return static_cast<int>(readableChildren(widget()).indexOf(static_cast<QWidget*>(child->object())));
    }

    QVariant currentValue() const override { return range().value; }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return range().maximum; }
    QVariant minimumValue() const override { return range().minimum; }
    QVariant minimumStepSize() const override { return 0; }

  protected:
    virtual void addOwnState(QAccessible::State&) const {}
    bool namedByTooltip() const {
        return widget()->accessibleName().isEmpty() && widget()->focusPolicy() != Qt::NoFocus &&
               !widget()->toolTip().isEmpty() && !qobject_cast<PlainText*>(widget());
    }
    virtual void press() {
        if (AccessibleControl* c = controlOf(widget())) c->accessiblePress();
    }
    bool pressable() const {
        switch (role()) {
            case QAccessible::Button:
            case QAccessible::PageTab:
            case QAccessible::CheckBox:
            case QAccessible::RadioButton:
            case QAccessible::Link:
            case QAccessible::ListItem:
                return true;
            default:
                return false;
        }
    }

  private:
    mutable std::vector<QAccessible::Id> textIds_;
    AccessibleControl::Range range() const {
        AccessibleControl* c = controlOf(widget());
        return c ? c->accessibleRange().value_or(AccessibleControl::Range{}) : AccessibleControl::Range{};
    }
    QAccessible::Role fallback_;
};

// A button of the kit: a button, or a check box when it toggles, unless it says otherwise.
class ButtonAccessible : public WidgetAccessible {
  public:
    explicit ButtonAccessible(QAbstractButton* b) : WidgetAccessible(b, QAccessible::Button) {}

    QAccessible::Role role() const override {
        if (AccessibleControl* c = controlOf(widget())) return c->accessibleRole();
        if (button()->isCheckable())
            return button()->autoExclusive() ? QAccessible::RadioButton : QAccessible::CheckBox;
        return QAccessible::Button;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            QString label = button()->text();
            label.remove(QLatin1Char('&'));
            if (!label.isEmpty()) return label;
            // A row of texts that acts as a button is called by its texts.
            if (WidgetAccessible::text(t).isEmpty()) {
                QStringList texts;
                for (PlainText* p : widget()->findChildren<PlainText*>())
                    if (p->isVisibleTo(widget()) && !p->text().trimmed().isEmpty())
                        texts << p->text().trimmed();
                if (!texts.isEmpty()) return texts.join(QStringLiteral(", "));
            }
        }
        return WidgetAccessible::text(t);
    }

  protected:
    void addOwnState(QAccessible::State& s) const override {
        if (button()->isCheckable()) s.checkable = true;
        if (button()->isChecked()) s.checked = true;
        if (button()->isDown()) s.pressed = true;
    }
    void press() override { button()->click(); }

  private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* w = static_cast<QWidget*>(object);
    // Asked class by class from the most derived one, before Qt's own factory: these two levels
    // are reached only when no more derived class has an interface of its own.
    if (className == QLatin1String("QAbstractButton"))
        return new ButtonAccessible(static_cast<QAbstractButton*>(w));
    if (className == QLatin1String("QWidget") || className == QLatin1String("QMainWindow"))
        return new WidgetAccessible(w);
    return nullptr;
}

// A scroll area's content that moves (scrolled) or a view that changes size: the controls a reader
// was told are showing or not, and whose place in the view changed that, are told again.
class ScrollWatcher final : public QObject {
  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() != QEvent::Move && event->type() != QEvent::Resize) || !watched->isWidgetType() ||
            !QAccessible::isActive())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        const auto viewOf = [](const QWidget* v) {
            const auto* area = v ? qobject_cast<const QAbstractScrollArea*>(v->parentWidget()) : nullptr;
            return area && area->viewport() == v;
        };
        if (viewOf(w->parentWidget()) || (event->type() == QEvent::Resize && viewOf(w))) retell(w);
        return false;
    }

  private:
    static void retell(QWidget* root) {
        for (QWidget* c : root->findChildren<QWidget*>()) {
            const QVariant told = c->property(kToldOffscreenProp);
            if (!told.isValid() || !c->isVisible()) continue;
            const bool now = scrolledOutOfView(c);
            if (now == told.toBool()) continue;
            c->setProperty(kToldOffscreenProp, now);
            QAccessibleEvent e(c, now ? QAccessible::ObjectHide : QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&e);
        }
    }
};

}  // namespace

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        if (QCoreApplication* app = QCoreApplication::instance()) {
            auto* watcher = new ScrollWatcher();
            watcher->setParent(app);
            app->installEventFilter(watcher);
        }
        return true;
    }();
    (void)installed;
}

void markPageTitle(QWidget* text) {
    if (text) text->setProperty(kPageTitleProp, true);
}

void setAccessibleGroupByTitle(QWidget* page) {
    if (!page) return;
    page->setProperty(kGroupProp, true);
    page->setProperty(kTitledGroupProp, true);
}

void setLabelFor(QWidget* label, QWidget* target) {
    if (!label) return;
    if (auto* old = label->findChild<LabelTarget*>(QLatin1String(kLabelForName), Qt::FindDirectChildrenOnly))
        delete old;
    if (target) new LabelTarget(label, target);
}

void setAccessibleFallbackName(QWidget* w, const QString& name) {
    if (w) w->setProperty(kFallbackNameProp, name);
}

void setAccessibleGroup(QWidget* container, const QString& name) {
    if (!container) return;
    container->setProperty(kGroupProp, true);
    container->setAccessibleName(name);
}

void AccessibleChoice::syncAccessibleChoice(QWidget* self) {
    const bool now = accessibleChosen();
    if (told_ == now) return;
    const bool first = !told_.has_value();
    told_ = now;
    if (first) return;  // what it was made with is read, not told
    QAccessible::State changed;
    changed.checked = true;
    notifyAccessibleState(self, changed);
}

void AccessibleSelectedTab::setTabSelected(QWidget* self, bool on) {
    if (on == selected_) return;
    selected_ = on;
    QAccessible::State changed;
    changed.selected = true;
    notifyAccessibleState(self, changed);
}

void notifyAccessibleState(QWidget* w, QAccessible::State changed) {
    if (!w || !QAccessible::isActive()) return;
    QAccessibleStateChangeEvent e(w, changed);
    QAccessible::updateAccessibility(&e);
    // The AT-SPI bridge reports a change of selection only from a selection event.
    if (changed.selected) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        const bool on = iface && iface->state().selected;
        QAccessibleEvent selection(w, on ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
        QAccessible::updateAccessibility(&selection);
    }
}

void notifyAccessibleValue(QWidget* w) {
    if (!w || !QAccessible::isActive()) return;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    QAccessibleValueInterface* value = iface ? iface->valueInterface() : nullptr;
    QAccessibleValueChangeEvent e(w, value ? value->currentValue() : QVariant());
    QAccessible::updateAccessibility(&e);
}

void notifyAccessibleDescription(QWidget* w) {
    if (!w || !QAccessible::isActive()) return;
    QAccessibleEvent e(w, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&e);
}

void notifyAccessibleTreeChanged(QWidget* w) {
    if (!QAccessible::isActive()) return;
    for (QWidget* p = w; p; p = p->isWindow() ? nullptr : p->parentWidget()) {
        QAccessibleEvent e(p, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&e);
    }
}

}  // namespace tavix::ui
