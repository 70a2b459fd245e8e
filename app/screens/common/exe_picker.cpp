#include "app/screens/common/exe_picker.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/screens/common/sheet_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/utils/never_blockable.h"
#include "app/theme/colors.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/picker_kit.h"
#include "app/widgets/text_field.h"
#include "common/app_identity.h"
#include "engine/async.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {

const QColor kAccent = QColor::fromRgba(0xFFFF6A3D);

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
std::string lowerStr(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
std::string withoutExe(std::string s) {
    for (auto pos = s.find(".exe"); pos != std::string::npos; pos = s.find(".exe")) s.erase(pos, 4);
    return s;
}

// A check-box row: title, optional subtitle, the box in the accent.
class CheckRow : public QAbstractButton {
  public:
    CheckRow(const QString& title, const QString& subtitle, bool on) : title_(title), subtitle_(subtitle) {
        setCheckable(true);
        setChecked(on);
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(static_cast<int>(R::of(this).dp(subtitle.isEmpty() ? 48 : 58)));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        const QRectF box(m.dp(14), (height() - 20) / 2.0, 20, 20);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawRoundedRect(box, 4, 4);
            ui::paintIcon(p, box, icons::check, 16, Qt::white);
        } else {
            p.setPen(QPen(TavixPalette::tavixOnSurfaceVariant(this), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
        }
        const double left = box.right() + m.dp(14), w = width() - left - m.dp(14);
        const QFont tf = TextStyle().withSize(m.sp(15)).withWeight(600).font();
        const QFont sf = TextStyle().withSize(12.56 * m.fontScale()).withWeight(500).font();
        const QFontMetrics tm(tf), sm(sf);
        const double total = tm.height() + (subtitle_.isEmpty() ? 0 : sm.height() + 2);
        const double y = (height() - total) / 2;
        p.setFont(tf);
        p.setPen(TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(left, y, w, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(title_, Qt::ElideRight, static_cast<int>(w)));
        if (!subtitle_.isEmpty()) {
            p.setFont(sf);
            p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
            p.drawText(QRectF(left, y + tm.height() + 2, w, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       sm.elidedText(subtitle_, Qt::ElideRight, static_cast<int>(w)));
        }
    }

  private:
    QString title_, subtitle_;
};

class ListCard : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.5), 1));
        p.setBrush(TavixPalette::tavixSurface(this));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }
};

}  // namespace

const std::vector<DesktopAppChoice>& BlockedExePicker::builtInChoices() {
    static const std::vector<DesktopAppChoice> list = {
        {"chrome.exe", "Google Chrome"}, {"msedge.exe", "Microsoft Edge"},
        {"firefox.exe", "Firefox"},      {"brave.exe", "Brave"},
        {"opera.exe", "Opera"},          {"discord.exe", "Discord"},
        {"slack.exe", "Slack"},          {"telegram.exe", "Telegram"},
        {"whatsapp.exe", "WhatsApp"},    {"steam.exe", "Steam"},
        {"epicgameslauncher.exe", "Epic Games"}, {"battle.net.exe", "Battle.net"},
        {"roblox.exe", "Roblox"},        {"spotify.exe", "Spotify"},
        {"vlc.exe", "VLC"},              {"netflix.exe", "Netflix"},
        {"obs64.exe", "OBS Studio"},     {"code.exe", "VS Code"},
    };
    return list;
}

std::string BlockedExePicker::exeName(const std::optional<std::string>& value) {
    const std::string t = trim(value.value_or(std::string()));
    if (t.empty()) return {};
    const std::string name = lowerStr(trim(ExeBaseNameLower(t)));
    if (!endsWith(name, ".exe")) return {};
    for (const char* bad : {"unins", "uninstall", "setup.exe", "update.exe"})
        if (name.find(bad) != std::string::npos) return {};
    if (!IsValidExeIdentity(name)) return {};
    return name;
}

std::string BlockedExePicker::typedExeName(const QString& typed) {
    std::string name = lowerStr(trim(typed.trimmed().toStdString()));
    if (name.empty()) return {};
    name = trim(ExeBaseNameLower(name));
    if (name.empty()) return {};
    if (!endsWith(name, ".exe")) name += ".exe";
    if (name == ".exe" || !IsValidExeIdentity(name)) return {};
    return name;
}

BlockedExePicker::BlockedExePicker(std::vector<std::string> blocked, QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("BlockedExePicker"));
    for (auto& b : blocked)
        if (std::find(picked_.begin(), picked_.end(), b) == picked_.end()) picked_.push_back(std::move(b));
    const R m = R::of(this);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(static_cast<int>(m.dp(16)), static_cast<int>(m.dp(12)), static_cast<int>(m.dp(16)),
                          static_cast<int>(m.dp(16)));
    l->setSpacing(0);
    auto* handle = new QWidget();
    handle->setObjectName(QStringLiteral("dragHandle"));
    handle->setFixedSize(static_cast<int>(m.dp(40)), static_cast<int>(m.dp(4)));
    l->addWidget(handle, 0, Qt::AlignHCenter);
    l->addSpacing(static_cast<int>(m.dp(14)));
    auto* title = new KitText(QStringLiteral("Choose apps to block"), [](const QWidget* w) {
        return TextStyle().withSize(R::of(w).sp(19)).withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    });
    l->addWidget(title);
    l->addSpacing(static_cast<int>(m.dp(10)));
    search_ = new TavixTextField();
    search_->setHint(QStringLiteral("Search installed apps"));
    search_->setFocusColor(kAccent);
    connect(search_, &TavixTextField::textChanged, this, [this](const QString& t) { setSearch(t); });
    l->addWidget(search_);
    l->addSpacing(static_cast<int>(m.dp(12)));
    spinner_ = new QWidget();
    auto* sl = new QHBoxLayout(spinner_);
    sl->setContentsMargins(0, static_cast<int>(m.dp(28)), 0, static_cast<int>(m.dp(28)));
    auto* spin = new TavixSpinner();
    spin->setColor(kAccent);
    spin->setFixedSize(28, 28);
    sl->addWidget(spin, 0, Qt::AlignHCenter);
    l->addWidget(spinner_);
    card_ = new ListCard();
    auto* cl = new QVBoxLayout(card_);
    cl->setContentsMargins(0, 4, 0, 4);
    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget();
    auto* v = new QVBoxLayout(list_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    scroll->setWidget(list_);
    styleScrollArea(scroll, this);
    cl->addWidget(scroll);
    l->addWidget(card_, 1);
    l->addSpacing(static_cast<int>(m.dp(12)));
    auto* customRow = new QHBoxLayout();
    customRow->setSpacing(static_cast<int>(m.dp(8)));
    custom_ = new TavixTextField();
    custom_->setHint(QStringLiteral("Other app, e.g. game.exe"));
    custom_->setFocusColor(kAccent);
    connect(custom_, &TavixTextField::submitted, this, [this] { addCustom(); });
    customRow->addWidget(custom_, 1);
    auto* plus = new RoundSheetAction([this] { addCustom(); }, icons::add, true);
    plus->setAccent(kAccent);
    plus->setAccessibleName(QStringLiteral("Add program"));
    customRow->addWidget(plus);
    l->addLayout(customRow);
    refusal_ = new KitText(QString(), [](const QWidget* w) {
        return TextStyle().withSize(R::of(w).sp(13)).withWeight(600).withColor(colors::dangerRed());
    });
    refusal_->setWordWrap(true);
    refusal_->setVisible(false);
    l->addSpacing(static_cast<int>(m.dp(6)));
    l->addWidget(refusal_);
    connect(custom_, &TavixTextField::textChanged, this, [this] { refusal_->setVisible(false); });
    l->addSpacing(static_cast<int>(m.dp(6)));
    done_ = new PrimaryPillButton(QString(), kAccent, [this] { done(); });
    done_->setFixedHeight(static_cast<int>(m.dp(50)));
    l->addWidget(done_);
    rebuild();
    fireAndForget(load(), "[Managed] installed programs");
}

BlockedExePicker::~BlockedExePicker() { *alive_ = false; }

QCoro::Task<std::optional<std::vector<std::string>>> BlockedExePicker::show(QWidget* context,
                                                                             std::vector<std::string> chosen) {
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host) co_return std::nullopt;
    ui::OverlayOptions o = ui::OverlayOptions::sheet();
    o.barrierColor = QColor(0, 0, 0, 153);
    o.maxWidth = 620;
    auto* sheet = new BlockedExePicker(std::move(chosen));
    const int maxH = static_cast<int>(host->hostWidget()->height() * 0.85);
    sheet->setMaximumHeight(std::max(200, maxH));
    sheet->setMinimumHeight(std::min(std::max(200, maxH), 560));
    auto shown = host->show(sheet, o);
    const std::optional<QVariant> result = co_await shown;
    if (!result) co_return std::nullopt;
    std::vector<std::string> out;
    for (const QString& s : result->toStringList()) out.push_back(s.toStdString());
    co_return out;
}

QCoro::Task<> BlockedExePicker::load() {
    auto alive = alive_;
    std::vector<InstalledApp> apps;
    try {
        auto asked = TavixDeviceControlService::getInstalledApps(false);
        apps = co_await asked;
    } catch (...) {
        apps.clear();
    }
    if (!*alive) co_return;
    std::vector<DesktopAppChoice> out;
    std::set<std::string> seen;
    for (const auto& a : apps) {
        auto id = a.find("packageName");
        const std::string exe = exeName(id == a.end() ? std::nullopt : std::optional<std::string>(id->second));
        if (exe.empty() || !seen.insert(exe).second) continue;
        auto n = a.find("name");
        QString name = QString::fromStdString(n == a.end() ? std::string() : trim(n->second));
        if (name.isEmpty()) name = QString::fromStdString(exe);
        out.push_back({exe, name});
    }
    std::stable_sort(out.begin(), out.end(), [](const DesktopAppChoice& a, const DesktopAppChoice& b) {
        return a.name.toLower().toStdU16String() < b.name.toLower().toStdU16String();
    });
    choices_ = out.empty() ? builtInChoices() : std::move(out);
    loading_ = false;
    rebuild();
}

std::vector<BlockedExePicker::Row> BlockedExePicker::rows() const {
    std::vector<Row> out;
    if (loading_) return out;
    auto has = [this](const std::string& e) { return std::find(picked_.begin(), picked_.end(), e) != picked_.end(); };
    const QString q = search_text_.toLower();
    for (const auto& c : choices_) {
        if (!q.isEmpty() && !c.name.toLower().contains(q) && !QString::fromStdString(c.exe).contains(q)) continue;
        const bool sameName = c.name.toLower().toStdString() == withoutExe(c.exe);
        out.push_back({c.name, sameName ? QString() : QString::fromStdString(c.exe), has(c.exe), c.exe});
    }
    std::vector<std::string> manual;
    for (const auto& p : picked_)
        if (std::none_of(choices_.begin(), choices_.end(), [&](const DesktopAppChoice& c) { return c.exe == p; }))
            manual.push_back(p);
    std::sort(manual.begin(), manual.end());
    for (const auto& m : manual) out.push_back({QString::fromStdString(m), QStringLiteral("Added manually"), true, m});
    return out;
}

void BlockedExePicker::setSearch(const QString& text) {
    search_text_ = text;
    rebuild();
}

void BlockedExePicker::setTicked(const std::string& exe, bool on) {
    auto it = std::find(picked_.begin(), picked_.end(), exe);
    if (on && it == picked_.end()) picked_.push_back(exe);
    if (!on && it != picked_.end()) picked_.erase(it);
    rebuild();
}

void BlockedExePicker::addCustom() {
    const std::string name = typedExeName(custom_->text());
    if (name.empty()) return;
    if (isNeverBlockable(name)) {
        refusal_->setText(QString::fromStdString(neverBlockableMessage(name)));
        refusal_->setVisible(true);
        return;
    }
    if (std::find(picked_.begin(), picked_.end(), name) == picked_.end()) picked_.push_back(name);
    custom_->setText(QString());
    rebuild();
}

void BlockedExePicker::done() {
    QStringList out;
    for (const auto& p : picked_) out << QString::fromStdString(p);
    ui::OverlayHost::close(this, QVariant(out));
}

QAbstractButton* BlockedExePicker::rowButton(const QString& title) const {
    for (auto* b : list_->findChildren<QAbstractButton*>())
        if (b->accessibleName() == title && !b->isHidden()) return b;
    return nullptr;
}

void BlockedExePicker::rebuild() {
    spinner_->setVisible(loading_);
    card_->setVisible(!loading_);
    auto* v = static_cast<QVBoxLayout*>(list_->layout());
    while (QLayoutItem* it = v->takeAt(0)) {
        if (QWidget* w = it->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete it;
    }
    for (const Row& row : rows()) {
        auto* b = new CheckRow(row.title, row.subtitle, row.ticked);
        connect(b, &QAbstractButton::clicked, this, [this, exe = row.exe](bool on) { setTicked(exe, on); });
        v->addWidget(b);
    }
    v->addStretch(1);
    done_->setLabel(QStringLiteral("Done  (%1)").arg(picked_.size()));
    done_->setAccessibleName(QStringLiteral("Done"));
}

void BlockedExePicker::paintEvent(QPaintEvent*) {

    paintPlainSheet(this);
}

}  // namespace tavix
