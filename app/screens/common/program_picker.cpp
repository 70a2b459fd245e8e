/*
 * Lets the user tick programs in a searchable list, or name one that is not listed. installed_
 * holds the inventory, typed_ the entries made from a bare name or id, and chosen_ the ticked ids
 * in order; refill() builds the rows from these and the search text. The inventory arrives through
 * setInventory(), straight from the constructor or later from load(). A click on a listed row runs
 * toggle(), which changes chosen_ and then re-marks the row or refills the list. add() collects
 * the entries of the ticked ids, awaits onAdd and closes the overlay. ProgramPickerSheet wraps the
 * picker in a sheet and places its button at the foot.
 */
#include "app/screens/common/program_picker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/common/exe_picker.h"
#include "app/theme/colors.h"
#include "app/utils/never_blockable.h"
#include "app/widgets/icons.h"
#include "app/widgets/text_field.h"
#include "common/app_identity.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/overlay_host.h"
#include "platform/desktop_entries.h"

namespace tavix {

namespace {

// An absent key reads as an empty string, so callers treat a missing value and an empty one alike.
std::string field(const InstalledApp& a, const char* key) {
    auto it = a.find(key);
    return it == a.end() ? std::string() : it->second;
}

// One row: the app's icon, its name over a caption, and a trailing tick or plus. A placeholder row
// has the same height and paints grey bars where the texts will be. A row with a tick or a plus is
// read as a check box, checked while ticked.
// A program's row: a check box, ticked while the program is chosen (a reader is told each change),
// or a plain button (a placeholder).
class ProgramRow : public QAbstractButton, public ui::AccessibleChoice {
  public:
    enum class Mark { none, plus, ticked };
    ProgramRow(const QString& title, const QString& caption, const std::string& icon, Mark mark,
               QColor accent, bool placeholder = false)
        : ui::AccessibleChoice(true),
          title_(title),
          caption_(caption),
          mark_(mark),
          accent_(accent),
          placeholder_(placeholder) {
        setAccessibleName(title);
        setAccessibleDescription(caption);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setEnabled(!placeholder);
        if (!placeholder) setCursor(Qt::PointingHandCursor);
        avatar_ = new AppAvatar(placeholder ? std::string() : icon, 38, this);
        // Lets the mouse through, so that a click on the icon presses the row.
        avatar_->setAttribute(Qt::WA_TransparentForMouseEvents);
        avatar_->setVisible(!placeholder);
        syncAccessibleChoice(this);  // what it is made with is read, not told
    }
    AppAvatar* avatar() const { return avatar_; }
    // Ticked or not, in place: the keyboard stays on the row.
    void setMark(Mark mark) {
        // An unchanged mark causes neither a repaint nor a message to a screen reader.
        if (mark == mark_) return;
        mark_ = mark;
        update();
        syncAccessibleChoice(this);
    }
    bool accessibleChosen() const override { return mark_ == Mark::ticked; }
    QSize sizeHint() const override { return QSize(240, static_cast<int>(R::of(this).dp(62))); }
    QAccessible::Role accessibleRole() const override {
        return mark_ == Mark::none ? QAccessible::Button : QAccessible::CheckBox;
    }
    void addAccessibleState(QAccessible::State& s) const override {
        if (mark_ != Mark::none) ui::AccessibleChoice::addAccessibleState(s);
    }

  protected:
    // paintEvent() tints the row according to underMouse(), so entering and leaving both ask for a
    // repaint.
    void enterEvent(QEnterEvent* e) override {
        QAbstractButton::enterEvent(e);
        update();
    }
    void leaveEvent(QEvent* e) override {
        QAbstractButton::leaveEvent(e);
        update();
    }
    void resizeEvent(QResizeEvent*) override {
        // The row has no layout, so the icon is placed by hand. paintEvent() works out the start
        // of the text from the same 6 dp and the same icon width; change them together.
        const QSize s = avatar_->sizeHint();
        avatar_->setGeometry(static_cast<int>(R::of(this).dp(6)), (height() - s.height()) / 2, s.width(),
                             s.height());
    }
    void paintEvent(QPaintEvent*) override {
        syncAccessibleChoice(this);  // what is drawn is what a reader is told
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        const QRectF r(rect());
        if (underMouse() && isEnabled()) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.05));
            p.drawRoundedRect(r.adjusted(0, 2, 0, -2), 14, 14);
        }
        // The text gets what the icon and the 40 dp for the mark leave over. At 1 px per dp with
        // an icon 38 px wide, a 300 px row starts its text at 56 and gives it 198 px. A very
        // narrow row gives 0 rather than a negative width.
        const double left = m.dp(6) + avatar_->sizeHint().width() + m.dp(12);
        const double trail = m.dp(40);
        const double w = std::max(0.0, r.width() - left - trail - m.dp(6));
        const QFont tf = TextStyle{TextStyle::Family::Manrope, m.sp(15), 700}.font();
        const QFont cf = TextStyle{TextStyle::Family::Manrope, m.sp(12.5), 500}.font();
        const QFontMetrics tm(tf), cm(cf);
        // A title without a caption sits in the middle.
        const bool alone = caption_.isEmpty() && !placeholder_;
        // Centres the title, a 2 px gap and the caption as one block. With a row of 62, a title of
        // 20 and a caption of 16, y is 12; without a caption it is 21. A placeholder counts both
        // lines although its texts are empty, so its bars sit where the texts will be.
        const double y = (r.height() - tm.height() - (alone ? 0 : 2 + cm.height())) / 2;
        if (placeholder_) {
            const QColor grey = colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.16);
            p.setPen(Qt::NoPen);
            p.setBrush(grey);
            const QSize s = avatar_->sizeHint();
            // The icon widget is hidden in a placeholder, so a grey disc is painted in its place.
            p.drawEllipse(QRectF(m.dp(6), (r.height() - s.height()) / 2.0, s.width(), s.height()));
            // The bars are 60 % of their line's height and start 20 % down, which centres them in
            // the line.
            p.drawRoundedRect(QRectF(left, y + tm.height() * 0.2, w * 0.55, tm.height() * 0.6), 4, 4);
            p.drawRoundedRect(
                QRectF(left, y + tm.height() + 2 + cm.height() * 0.2, w * 0.3, cm.height() * 0.6), 4, 4);
            return;
        }
        p.setFont(tf);
        p.setPen(TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(left, y, w, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(title_, Qt::ElideRight, static_cast<int>(w)));
        p.setFont(cf);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(QRectF(left, y + tm.height() + 2, w, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   cm.elidedText(caption_, Qt::ElideRight, static_cast<int>(w)));
        const QRectF t(r.width() - trail, 0, trail, r.height());
        if (mark_ == Mark::ticked)
            ui::paintIcon(p, t, icons::checkCircle, m.dp(24), accent_);
        else if (mark_ == Mark::plus)
            ui::paintIcon(p, t, icons::add, m.dp(22), TavixPalette::tavixOnSurfaceVariant(this));
    }

  private:
    QString title_, caption_;
    Mark mark_;
    QColor accent_;
    bool placeholder_;
    AppAvatar* avatar_;
};

KitText* note(const QString& text) {
    auto* t = new KitText(text, [](const QWidget* w) {
        return TextStyle{
            TextStyle::Family::Manrope, R::of(w).sp(14), 500, 0, 1.3, TavixPalette::tavixOnSurfaceVariant(w)};
    });
    t->setWordWrap(true);
    t->setContentsMargins(4, 8, 4, 8);
    return t;
}

}  // namespace

ProgramPicker::ProgramPicker(ProgramPickerOptions options, std::optional<InstalledAppsToday> inventory,
                             QWidget* parent)
    : KitWidget(parent), options_(std::move(options)) {
    setObjectName(QStringLiteral("ProgramPicker"));
    // Keeps the given order and drops empty and repeated ids: a, empty, b, a becomes a, b.
    for (const auto& id : options_.preselected)
        if (!id.empty() && std::find(chosen_.begin(), chosen_.end(), id) == chosen_.end())
            chosen_.push_back(id);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(14, 4, 14, 0);  // in line with the frame's bottom button
    v->setSpacing(12);
    search_ = new TavixTextField();
    search_->setHint(options_.byName ? QStringLiteral("Search apps or type a program's name")
                                     : QStringLiteral("Search apps"));
    search_->setFocusColor(options_.accent);
    // The list is built again on each change of the search text.
    connect(search_, &TavixTextField::textChanged, this, [this] { refill(); });
    v->addWidget(search_);
    scroll_ = new QScrollArea();
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget();
    list_ = new QVBoxLayout(holder);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    scroll_->setWidget(holder);
    styleScrollArea(scroll_, this);
    v->addWidget(scroll_, 1);
    // Not put in this layout: the sheet takes it through addButton() and shows it at its foot. It
    // stays hidden until refreshFoot() decides.
    add_ = new PrimaryPillButton(
        QString(), options_.accent, [this] { fireAndForget(add(), "[Picker] add"); }, {}, this);
    add_->hide();
    if (inventory)
        setInventory(std::move(*inventory));
    else
        fireAndForget(load(), "[Picker] installed apps");
    // While load() is still waiting, this puts up the placeholder rows.
    refill();
}

// load() and add() hold copies of this shared flag. Their frames may outlive the picker, and the
// flag tells them not to touch its members.
ProgramPicker::~ProgramPicker() {
    *alive_ = false;
}

// The flag is copied into the coroutine's frame before the wait, because alive_ itself goes away
// with the picker.
QCoro::Task<> ProgramPicker::load() {
    auto alive = alive_;
    InstalledAppsToday found = co_await installedAppsToday();
    if (!*alive) co_return;
    setInventory(std::move(found));
}

// Brings the inventory into the form the options ask for and ends the loading state. The order of
// the steps matters: ids become executable names before sorting, the built-in list comes in after
// it, and chosen ids are compared with the list once installed_ is set.
void ProgramPicker::setInventory(InstalledAppsToday inventory) {
    if (options_.exeNames) {
        std::vector<InstalledApp> byExe;
        std::set<std::string> seen;
        for (const auto& a : inventory.apps) {
            auto id = a.find("packageName");
            const std::string exe = BlockedExePicker::exeName(
                id == a.end() ? std::nullopt : std::optional<std::string>(id->second));
            // Entries without a usable executable name are dropped. Where several entries run the
            // same executable, the first one met stands for it, so an id has one row.
            if (exe.empty() || !seen.insert(exe).second) continue;
            const QString name = QString::fromStdString(field(a, "name")).trimmed();
            // The new entry carries an id and a name and nothing else, so field() later gives an
            // empty icon for it.
            byExe.push_back({{"packageName", exe},
                             {"name", name.isEmpty() ? TavixDeviceControlService::displayName(exe)
                                                     : name.toStdString()}});
        }
        inventory.apps = std::move(byExe);
    }
    // Sorts by name without regard to case; entries with equal names keep the order they came in.
    std::stable_sort(inventory.apps.begin(), inventory.apps.end(),
                     [](const InstalledApp& a, const InstalledApp& b) {
                         return QString::fromStdString(field(a, "name")).toLower() <
                                QString::fromStdString(field(b, "name")).toLower();
                     });
    // The built-in list keeps its own order.
    if (options_.exeNames && inventory.apps.empty()) inventory.apps = BlockedExePicker::builtInChoices();
    installed_ = std::move(inventory.apps);
    usage_ = std::move(inventory.usage);
    loading_ = false;
    // A chosen id that the inventory lacks gets an entry of its own, or it would count at the foot
    // without having a row. isListed() searches typed_ as well, so a later inventory does not add
    // the same id again.
    for (const auto& id : chosen_)
        if (!isListed(id)) typed_.push_back({{"name", ProgramDisplayName(id)}, {"packageName", id}});
    refill();
}

bool ProgramPicker::isListed(const std::string& id) const {
    auto has = [&](const InstalledApp& a) { return field(a, "packageName") == id; };
    return std::any_of(installed_.begin(), installed_.end(), has) ||
           std::any_of(typed_.begin(), typed_.end(), has);
}

// A program's row title: its entry's name, else the name it runs as.
QString ProgramPicker::titleOf(const InstalledApp& app) {
    const QString name = QString::fromStdString(field(app, "name")).trimmed();
    return name.isEmpty()
               ? QString::fromStdString(TavixDeviceControlService::displayName(field(app, "packageName")))
               : name;
}

// With executable names, a program titled "Calculator" that runs as "xcalc" gets the caption
// "xcalc", while one titled "Xcalc" gets none. Otherwise the caption is today's use.
QString ProgramPicker::captionFor(const std::string& id) const {
    if (options_.exeNames) {
        // The name it runs as, unless that is the title already.
        const QString bare = QString::fromStdString(ProgramDisplayName(id));
        for (const auto& a : installed_)
            if (field(a, "packageName") == id)
                return titleOf(a).toLower() == bare.toLower() ? QString() : bare;
        return bare;
    }
    auto it = usage_.find(id);
    // A program without a usage record counts as 0 seconds.
    return usageToday(it == usage_.end() ? 0 : it->second.seconds);
}

// The search settings are read from the environment at each call, not kept.
std::string ProgramPickerOptions::defaultResolveCommand(const std::string& command) {
    return platform::ResolveCommandTarget(command, platform::DesktopEntrySearchFromEnvironment());
}

// Turns typed text into the id of the program it would run. Without a resolver, or when nothing
// resolves, that is the plain executable name; otherwise the file behind the command decides. The
// note is written just when a different id is returned, so the caller has to pass in an empty
// string.
std::string ProgramPicker::typedIdentity(const QString& typed, QString* note) const {
    const std::string exe = BlockedExePicker::typedExeName(typed);
    if (exe.empty() || !options_.resolveCommand) return exe;
    // The command as typed, then lower-cased, each also without a ".exe" the user put after it.
    std::vector<std::string> commands;
    // "Foo.EXE" gives Foo.EXE, Foo, foo.exe and foo, tried in that order; "foo" gives a single
    // candidate because repeats are skipped.
    for (const QString& c : {typed.trimmed(), typed.trimmed().toLower()}) {
        for (QString command :
             {c, c.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ? c.chopped(4) : QString()})
            if (!command.isEmpty() &&
                std::find(commands.begin(), commands.end(), command.toStdString()) == commands.end())
                commands.push_back(command.toStdString());
    }
    for (const std::string& command : commands) {
        const std::string real = options_.resolveCommand(command);
        if (real.empty()) continue;
        const std::string id = ExeIdentityFromPath(real);
        // The first command that resolves settles the matter. If it leads to the same id or to one
        // that is not valid, the plain name stands and later candidates are not tried.
        if (id == exe || !IsValidExeIdentity(id)) return exe;
        if (note) {
            QString runs = QString::fromStdString(id);
            runs.chop(4);  // shown by its name, without the identity's ".exe"
            *note = QStringLiteral("Runs as %1 on this computer").arg(runs);
        }
        return id;
    }
    return exe;
}

// Gives the ids that pass the search, in the order of installed_. Entries that are excluded or
// have no id are left out whatever the search says, and an empty search lets the rest through.
std::vector<std::string> ProgramPicker::listed() const {
    std::vector<std::string> out;
    const QString q = search_->text().trimmed();
    // Worked out once before the loop, as it is the same for all entries. Comparing ids with it
    // finds a program by a command that leads to it under another name.
    const std::string typedExe = typedIdentity(q);
    for (const auto& a : installed_) {
        const std::string id = field(a, "packageName");
        if (id.empty() || options_.excluded.count(id)) continue;
        // A program is found by the name it runs as too ("xcalc" finds "Calculator").
        const bool byExe =
            (options_.exeNames && QString::fromStdString(id).contains(q, Qt::CaseInsensitive)) ||
            nameMatchesQuery(QString::fromStdString(ProgramDisplayName(id)), q) || id == typedExe;
        if (!q.isEmpty() && !byExe && !nameMatchesQuery(QString::fromStdString(field(a, "name")), q))
            continue;
        out.push_back(id);
    }
    return out;
}

// A program no desktop entry lists (a command-line tool, an AppImage, a program built at home),
// picked by the name it runs as.
std::optional<InstalledApp> ProgramPicker::typedProgram() const {
    if (!options_.byName) return std::nullopt;
    QString note;
    // Typing the name of an excluded program offers nothing, just as the list leaves that program
    // out.
    const std::string exe = typedIdentity(search_->text(), &note);
    if (exe.empty() || options_.excluded.count(exe)) return std::nullopt;
    // An installed program has a row of its own, so offering it by name as well would give one id
    // two rows.
    for (const auto& a : installed_)
        if (field(a, "packageName") == exe) return std::nullopt;
    InstalledApp typed{{"name", ProgramDisplayName(exe)}, {"packageName", exe}};
    // The note travels with the entry, so the row can still show it after the program is ticked
    // and the search emptied.
    if (!note.isEmpty()) typed["note"] = note.toStdString();
    return typed;
}

// Takes the id out of chosen_ or puts it at the end. The order is therefore that of ticking, and a
// program unticked and ticked again moves to the end.
void ProgramPicker::toggle(const std::string& id) {
    bool ticked = true;
    if (auto it = std::find(chosen_.begin(), chosen_.end(), id); it != chosen_.end()) {
        chosen_.erase(it);
        ticked = false;
    } else {
        chosen_.push_back(id);
    }
    // A listed program's row stays where it is and only changes its mark (its check box tells a
    // reader); a typed name's row comes and goes with its tick, so the list is built again.
    const auto listedNow = listed();
    // The cast holds because the rows stored by refill() are ProgramRows; a null result stays null
    // and leads to the refill below.
    auto* row = static_cast<ProgramRow*>(rowFor(id));
    if (row && std::find(listedNow.begin(), listedNow.end(), id) != listedNow.end()) {
        row->setMark(ticked ? ProgramRow::Mark::ticked : ProgramRow::Mark::plus);
        // The count at the foot has changed although the list has not; refill() does this itself
        // in the other branch.
        refreshFoot();
    } else {
        refill();
    }
    // Sent last, so a listener finds chosen_, the rows and the foot button already in agreement.
    emit chosenChanged();
}

// Placeholder rows are stored under an empty id, so look up real ids here.
QAbstractButton* ProgramPicker::rowFor(const std::string& id) const {
    for (const auto& [i, b] : rows_)
        if (i == id) return b;
    return nullptr;
}

std::vector<QAbstractButton*> ProgramPicker::rows() const {
    std::vector<QAbstractButton*> out;
    for (const auto& [id, b] : rows_) out.push_back(b);
    return out;
}

// Hands over the entries of the ticked programs and closes once the callback is done. Normally
// they follow the list, installed programs before typed ones: with A, B, C listed, ticking C and
// then A gives A, C. With wholeList the order of ticking counts, which gives C, A.
QCoro::Task<> ProgramPicker::add() {
    auto chosen = [this](const std::string& id) {
        return std::find(chosen_.begin(), chosen_.end(), id) != chosen_.end();
    };
    std::vector<InstalledApp> picked;
    for (const auto& a : installed_)
        if (chosen(field(a, "packageName"))) picked.push_back(a);
    for (const auto& a : typed_)
        if (chosen(field(a, "packageName"))) picked.push_back(a);
    if (options_.wholeList) {
        // Every ticked name, those of the list's entries with their entry, in the order ticked.
        picked.clear();
        for (const auto& id : chosen_) {
            // Begins with an entry made from the id alone, so a ticked id that the inventory lacks
            // is handed over too.
            InstalledApp entry{{"name", ProgramDisplayName(id)}, {"packageName", id}};
            for (const auto& a : installed_)
                if (field(a, "packageName") == id) entry = a;
            picked.push_back(std::move(entry));
        }
    }
    auto alive = alive_;
    QPointer<ProgramPicker> self(this);
    if (options_.onAdd) {
        // Copied into the coroutine's frame, so the callback lives through the wait even if the
        // picker and its options_ are deleted meanwhile.
        auto onAdd = options_.onAdd;
        co_await onAdd(std::move(picked));
    }
    // The callback may have taken the picker down itself, so both guards are read before closing.
    if (*alive && self) ui::OverlayHost::close(self);
}

void ProgramPicker::restyle() {
    // The rows' height follows the window's metrics.
    for (const auto& [id, b] : rows_) b->updateGeometry();
}

// Clears the list and builds it again. While loading it holds placeholders; afterwards come a note
// if nothing is listed, the ticked typed programs, an offer for the name in the search, and the
// listed programs.
void ProgramPicker::refill() {
    // The keyboard stays with the list built again: on the same entry, else in the search.
    QWidget* focused = QApplication::focusWidget();
    std::optional<std::string> focusedRow;
    // The id is remembered rather than the widget, since the rows are about to be cleared.
    for (const auto& [id, b] : rows_)
        if (b == focused) focusedRow = id;
    clearLayout(list_);
    rows_.clear();
    // Once the new rows are shown (the layout shows them on the next turn of the event loop).
    const auto refocus = qScopeGuard([this, focusedRow] {
        // If no row had the keyboard, the focus is left alone, so typing in the search goes on
        // undisturbed.
        if (!focusedRow) return;
        // Queued with this as the context object, so the call is dropped if the picker is
        // destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, id = *focusedRow] {
                // The id may have lost its row, for example when a typed program was unticked;
                // then the search takes the keyboard.
                if (QAbstractButton* again = rowFor(id))
                    again->setFocus(Qt::OtherFocusReason);
                else
                    search_->setFocus(Qt::OtherFocusReason);
            },
            Qt::QueuedConnection);
    });
    const QColor accent = options_.accent;
    auto isChosen = [this](const std::string& id) {
        return std::find(chosen_.begin(), chosen_.end(), id) != chosen_.end();
    };
    auto addRow = [&](const std::string& id, ProgramRow* row) {
        row->setObjectName(QString::fromStdString(id));
        connect(row, &QAbstractButton::clicked, this, [this, id] { toggle(id); });
        rows_.emplace_back(id, row);
        list_->addWidget(row);
    };
    if (loading_) {
        for (int i = 0; i < kPlaceholderRows; ++i) {
            // These rows are disabled and have no click handler, so nothing can be ticked before
            // the inventory is there.
            auto* row = new ProgramRow(QString(), QString(), {}, ProgramRow::Mark::none, accent, true);
            rows_.emplace_back(std::string(), row);
            list_->addWidget(row);
        }
    } else {
        const auto ids = listed();
        const bool searching = !search_->text().trimmed().isEmpty();
        // Tells an empty list from a search without a match. The wording that ends in a colon
        // leads over to the offer or the explanation that may follow below.
        if (ids.empty())
            list_->addWidget(
                note(searching && options_.byName
                         ? QStringLiteral("No installed app matches. Block a program by its name:")
                     : searching ? QStringLiteral("No installed app matches.")
                                 : QStringLiteral("No apps to add")));
        for (const auto& a : typed_) {
            const std::string id = field(a, "packageName");
            // A name typed for a program that runs under another keeps saying so.
            const std::string runsAs = field(a, "note");
            // A ticked typed program shows whatever the search says; an unticked one gets no row.
            if (isChosen(id))
                addRow(id, new ProgramRow(QString::fromStdString(field(a, "name")),
                                          !runsAs.empty()      ? QString::fromStdString(runsAs)
                                          : options_.wholeList ? QStringLiteral("Added manually")
                                                               : QStringLiteral("A program by its name"),
                                          {}, ProgramRow::Mark::ticked, accent));
        }
        // The typed name is looked into just when no installed program matches. Once ticked, the
        // program is shown by the loop above instead of being offered again.
        if (const std::optional<InstalledApp> typed = ids.empty() ? typedProgram() : std::nullopt;
            typed && !isChosen(field(*typed, "packageName"))) {
            const std::string id = field(*typed, "packageName");
            // Explains why the program cannot be blocked and offers no row to click.
            if (isNeverBlockable(id)) {
                list_->addWidget(note(QString::fromStdString(neverBlockableMessage(id))));
            } else {
                // From here to the end of the block this local hides the helper function note().
                const std::string note = field(*typed, "note");
                // Does not go through addRow(), whose click handler toggles: this program has no
                // entry in typed_ yet, and the click has to add one.
                auto* row = new ProgramRow(
                    QStringLiteral("Block \"%1\"").arg(QString::fromStdString(field(*typed, "name"))),
                    note.empty() ? QStringLiteral("A program by its name") : QString::fromStdString(note), {},
                    ProgramRow::Mark::plus, accent);
                row->setObjectName(QStringLiteral("BlockByName"));
                connect(row, &QAbstractButton::clicked, this, [this, a = *typed, id] {
                    // Both lists are filled before the search is emptied, because the change of
                    // text already runs refill().
                    typed_.push_back(a);
                    chosen_.push_back(id);
                    search_->setText(QString());
                    refill();
                    emit chosenChanged();
                });
                // Stored under the program's id, so the keyboard moves on to the ticked row that
                // replaces this one after the click.
                rows_.emplace_back(id, row);
                list_->addWidget(row);
            }
        }
        for (const auto& id : ids) {
            // The ids come from installed_ through listed(), so the loop finds a match and meta is
            // not null when it is used.
            const InstalledApp* meta = nullptr;
            for (const auto& a : installed_)
                if (field(a, "packageName") == id) meta = &a;
            addRow(id,
                   new ProgramRow(titleOf(*meta), captionFor(id), field(*meta, "iconBase64"),
                                  isChosen(id) ? ProgramRow::Mark::ticked : ProgramRow::Mark::plus, accent));
        }
    }
    list_->addStretch(1);  // the rows keep their height at the top
    refreshFoot();
}

// Shows the number of ticked programs: "Add 1 app", "Add 3 apps", or "Done  (3)" with wholeList.
void ProgramPicker::refreshFoot() {
    const QColor accent = options_.accent;
    const int n = static_cast<int>(chosen_.size());
    if (options_.wholeList) {
        add_->setLabel(QStringLiteral("Done  (%1)").arg(n));
        // The accessible name leaves out the count, so it stays the same as programs are ticked.
        add_->setAccessibleName(QStringLiteral("Done"));
    } else {
        add_->setLabel(QStringLiteral("Add %1 app%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s")));
    }
    add_->setFill(accent);
    // With wholeList the button also shows at 0, so an emptied list can be confirmed. Otherwise it
    // appears with the first tick, and an embedded picker does not show it.
    add_->setVisible(!options_.embedded && (n > 0 || options_.wholeList));
    // Rows made again come last in the focus chain; the button at the foot follows them.
    ui::orderTabStops({search_, scroll_, add_});
}

// ---- ProgramPickerSheet

ProgramPickerSheet::ProgramPickerSheet(ProgramPickerOptions options,
                                       std::optional<InstalledAppsToday> inventory)
    : ProgramPickerSheet(options.title, options.accent, new ProgramPicker(options, std::move(inventory))) {}

// The picker is made before this constructor runs, because the shell takes both the picker and its
// button as arguments.
ProgramPickerSheet::ProgramPickerSheet(const QString& title, const QColor& accent, ProgramPicker* picker)
    : AppSheetShell(title, picker, accent, new RoundSheetAction(nullptr), picker->addButton()),
      picker_(picker) {
    setObjectName(QStringLiteral("ProgramPickerSheet"));
    // The close action was created within the base class call, so it has to be looked up among the
    // children to be named and connected.
    if (auto* close = findChild<RoundSheetAction*>()) {
        close->setAccessibleName(QStringLiteral("Close"));
        connect(close, &QAbstractButton::clicked, this, [this] { ui::OverlayHost::close(this); });
    }
}

// The future tells that the sheet has closed. The picked programs go out through onAdd, as both
// the close button and add() close without a value.
ui::Future<QVariant> ProgramPickerSheet::open(const QWidget* context, ProgramPickerOptions options,
                                              std::optional<InstalledAppsToday> inventory) {
    return AppSheetShell::show(context, new ProgramPickerSheet(std::move(options), std::move(inventory)));
}

}  // namespace tavix
