#pragma once
// The screen reader of the AT-SPI tests: screen_reader.py, a pyatspi client on this program's
// private bus, asked from here. While it answers, this program keeps serving the bus (its event
// loop runs), so the reader reads the tree a real reader gets, through Qt's AT-SPI bridge.
//
//   ScreenReader reader;            // after the window is shown
//   ... keys ...
//   auto seen = reader.events();    // what came since the last call (nothing sent before is missing)
//   auto nodes = reader.tree();     // the shown nodes, parents first
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace tavix::atspitest {

struct ReaderEvent {
    QString type;  // "object:state-changed:selected", "focus:", ...
    int detail1 = 0;
    QString role;  // of the source: "page tab", "notification", ...
    QString name;
    QString description;
    QStringList states;
    QString describe() const {
        return QStringLiteral("%1(%2) %3 \"%4\"").arg(type).arg(detail1).arg(role, name);
    }
};

struct ReaderNode {
    int depth = 0;
    QString role;
    QString name;
    QString description;
    QStringList states;
    int relations = 0;  // a label that names something has one
    std::optional<double> value, minimum, maximum;
    bool has(const char* state) const { return states.contains(QLatin1String(state)); }
    QString describe() const {
        return QStringLiteral("%1 \"%2\" [%3]").arg(role, name, states.join(QLatin1Char(',')));
    }
};

class ScreenReader {
  public:
    ScreenReader() {
        marker_ = std::make_unique<QWidget>();
        marker_->setAccessibleName(QStringLiteral("atspi-marker"));
        const QString script = QString::fromLocal8Bit(qgetenv("TAVIX_SOURCE_DIR")) +
                               QStringLiteral("/tests/app/atspi/screen_reader.py");
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {script, QString::number(QCoreApplication::applicationPid())});
        ok_ = call(QJsonObject{{"cmd", "hello"}}).value(QStringLiteral("ok")).toBool();
        // The program sends only the events a listener asked for, and learns of the reader's
        // listeners a moment after they are registered: the first sync to come through says so.
        for (int k = 0; ok_ && k < 60; ++k)
            if (sync(2, false).has_value()) {
                ready_ = true;
                break;
            }
        EXPECT_TRUE(ready_) << "the reader never heard this program";
    }
    ~ScreenReader() {
        if (process_.state() == QProcess::Running) {
            call(QJsonObject{{"cmd", "quit"}});
            process_.waitForFinished(10000);
        }
    }

    bool ready() const { return ready_; }

    // The events since the last call.
    std::vector<ReaderEvent> events() {
        std::vector<ReaderEvent> out;
        const std::optional<QJsonArray> list = sync(60);
        EXPECT_TRUE(list.has_value()) << "the reader lost this program's events";
        for (const QJsonValue& v : list.value_or(QJsonArray())) {
            const QJsonObject o = v.toObject();
            ReaderEvent e;
            e.type = o.value(QStringLiteral("type")).toString();
            e.detail1 = o.value(QStringLiteral("detail1")).toInt();
            e.role = o.value(QStringLiteral("role")).toString();
            e.name = o.value(QStringLiteral("name")).toString();
            e.description = o.value(QStringLiteral("description")).toString();
            for (const QJsonValue& s : o.value(QStringLiteral("states")).toArray()) e.states << s.toString();
            out.push_back(e);
        }
        return out;
    }
    // Forgets what came so far.
    void clearEvents() { (void)events(); }

    // The shown nodes of this program, parents first.
    std::vector<ReaderNode> tree() {
        std::vector<ReaderNode> out;
        const QJsonObject answer = call(QJsonObject{{"cmd", "tree"}});
        for (const QJsonValue& v : answer.value(QStringLiteral("nodes")).toArray()) {
            const QJsonObject o = v.toObject();
            ReaderNode n;
            n.depth = o.value(QStringLiteral("depth")).toInt();
            n.role = o.value(QStringLiteral("role")).toString();
            n.name = o.value(QStringLiteral("name")).toString();
            n.description = o.value(QStringLiteral("description")).toString();
            for (const QJsonValue& s : o.value(QStringLiteral("states")).toArray()) n.states << s.toString();
            n.relations = o.value(QStringLiteral("relations")).toInt();
            if (o.contains(QStringLiteral("value"))) {
                n.value = o.value(QStringLiteral("value")).toDouble();
                n.minimum = o.value(QStringLiteral("min")).toDouble();
                n.maximum = o.value(QStringLiteral("max")).toDouble();
            }
            out.push_back(n);
        }
        return out;
    }

  private:
    // Marks this point of the program's event stream and waits until the reader has seen it.
    std::optional<QJsonArray> sync(int timeoutSeconds, bool reportErrors = true) {
        const QString token = QStringLiteral("atspi-sync-%1").arg(++syncs_);
        marker_->setAccessibleName(token);
        const QJsonObject answer =
            call(QJsonObject{{"cmd", "sync"}, {"token", token}, {"timeout", timeoutSeconds}},
                 timeoutSeconds + 30, reportErrors);
        if (!answer.contains(QStringLiteral("events"))) return std::nullopt;
        return answer.value(QStringLiteral("events")).toArray();
    }

    // One command and its answer; this program's event loop runs meanwhile.
    QJsonObject call(const QJsonObject& command, int timeoutSeconds = 120, bool reportErrors = true) {
        if (process_.state() == QProcess::NotRunning && !process_.waitForStarted(10000)) return {};
        process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        QElapsedTimer waited;
        waited.start();
        QTimer wake;  // the loop below wakes at least this often
        wake.start(50);
        while (!process_.canReadLine()) {
            if (process_.state() == QProcess::NotRunning || waited.elapsed() > timeoutSeconds * 1000LL) {
                ADD_FAILURE() << "the reader did not answer "
                              << QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString();
                return {};
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        const QJsonObject answer = QJsonDocument::fromJson(process_.readLine()).object();
        if (answer.contains(QStringLiteral("error")) && reportErrors)
            ADD_FAILURE() << "reader: " << answer.value(QStringLiteral("error")).toString().toStdString();
        return answer;
    }

    QProcess process_;
    std::unique_ptr<QWidget> marker_;
    int syncs_ = 0;
    bool ok_ = false;
    bool ready_ = false;
};

}  // namespace tavix::atspitest
