// The thirteen pages of the conversation, each built once: what each one asks and shows.
#include "app/screens/onboarding/onboarding_kit.h"

namespace tavix {

namespace ob = onboarding;
using namespace onboarding_kit;

// Builds page n in three steps: a column for the body, a switch that fills it, and a shell that
// puts the page's button, if it has one, below the scrolling part. Texts that depend on answers
// are left to refreshers, closures stored on the screen that reread its members. Building a page
// twice would register its refreshers twice, and an n outside 0 to 12 gives an empty page without
// a button.
QWidget* OnboardingScreen::buildPage(int n) {
    auto* body = new QWidget();
    QVBoxLayout* col = column(body);
    QPointer<OnboardingScreen> self(this);
    // The closures stored here hold plain pointers to the page's widgets, so those widgets must
    // live as long as refreshers_ may be run.
    auto addRefresh = [this](std::function<void()> f) { refreshers_.push_back(std::move(f)); };
    // Repeats earlier answers above a page's question. The caller passes a function instead of the
    // texts, since the page is built before the answers are known. It is called again on each
    // refresh, so an answer changed later shows up here too.
    auto echoBlock = [this, col,
                      addRefresh](std::function<std::vector<std::pair<QString, QString>>()> echoes) {
        auto* box = new QWidget();
        auto* bl = column(box, 8);
        std::vector<std::pair<KitText*, KitText*>> rows;
        std::vector<QWidget*> holders;
        // Both rows are made up front and merely shown or hidden afterwards, so a refresh never
        // has to add widgets to the layout.
        for (int i = 0; i < 2; ++i) {
            auto* h = new QWidget();
            auto* hl = column(h, 2);
            auto* label = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.labelSmall.withSize(R::of(w).sp(11))
                    .withColor(TavixPalette::tavixOnSurfaceVariant(w));
            });
            auto* value = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.bodyLarge.withSize(R::of(w).sp(16))
                    .withWeight(800)
                    .withColor(colors::readableShade(kGreen, TavixPalette::tavixPageBackground(w), 3.0));
            });
            value->setObjectName(QStringLiteral("EchoValue"));
            value->setWordWrap(true);
            hl->addWidget(label);
            hl->addWidget(value);
            bl->addWidget(h);
            rows.push_back({label, value});
            holders.push_back(h);
        }
        col->addWidget(box);
        addRefresh([rows, holders, echoes] {
            auto list = echoes();
            // Keeps the last two entries, the most recent ones if the caller lists them in order.
            // The size test matters: with one entry, end() - 2 would point before the start of the
            // list.
            if (list.size() > 2) list.erase(list.begin(), list.end() - 2);
            const int shown = int(list.size());
            for (int i = 0; i < 2; ++i) {
                holders[i]->setVisible(i < shown);
                // A hidden row has no entry behind it, so reading list[i] for it would run past
                // the end.
                if (i >= shown) continue;
                rows[i].first->setText(list[i].first);
                rows[i].second->setText(list[i].second);
                // The fade is made on the first refresh that shows the row and then reused. A
                // widget owns its graphics effect and deletes the old one when given a new one, so
                // setting one each time would rebuild it for nothing.
                auto* eff = qobject_cast<ui::FadeEffect*>(holders[i]->graphicsEffect());
                if (!eff) {
                    eff = new ui::FadeEffect(holders[i]);
                    holders[i]->setGraphicsEffect(eff);
                }
                // The older an answer, the fainter it is: of two rows the upper gets 1 - 2 * 0.22
                // = 0.56 and the lower 0.78, and a single row also gets 0.78. With two rows at
                // most, the bounds 0.3 and 0.85 are not reached.
                eff->setOpacity(std::clamp(1.0 - (shown - i) * 0.22, 0.3, 0.85));
            }
        });
        col->addSpacing(8);
    };
    // Stays null on pages 6, 8 and 12, which get no button below the body.
    TavixButton* fixed = nullptr;
    // A button that leads to the next page. The optional test is evaluated by a refresher and not
    // at the click, so whatever changes its outcome must be followed by refresh(), or the button
    // keeps its old state.
    auto nextButton = [this](const QString& label, std::function<bool()> enabled = {}) {
        auto* b = primaryButton(label);
        // A provisional name, taken from the number of pages already in the stack, or 0 before
        // there is a stack. The end of buildPage replaces it with one made from n.
        b->setObjectName(QStringLiteral("OnboardingNext_%1").arg(stack_ ? stack_->count() : 0));
        connect(b, &QAbstractButton::clicked, this, [this] { next(); });
        if (enabled) refreshers_.push_back([b, enabled] { b->setEnabled(enabled()); });
        return b;
    };
    switch (n) {
        case 0:
            col->addWidget(tagText(QStringLiteral("WELCOME")));
            col->addWidget(headline(QStringLiteral("Hey.\nYou made\nit here.")));
            col->addWidget(authBody(
                QStringLiteral("Most people scroll past this moment.\nThe ones who stop usually mean it."),
                16));
            fixed = nextButton(QStringLiteral("GET STARTED \u2192"));
            break;
        case 1:
            col->addWidget(tagText(QStringLiteral("THE REALITY")));
            col->addWidget(headline(QStringLiteral("You have goals.\nYour screen\nis winning.")));
            // Both cards show fixed figures, as no question has been asked by now. The figures
            // worked out from the answers come on page 7.
            col->addWidget(statCard(QStringLiteral("4\u20136h"),
                                    QStringLiteral("lost to digital distraction daily"), kRed));
            col->addWidget(
                statCard(QStringLiteral("728h"), QStringLiteral("gone this year before you notice"), kBlue));
            col->addWidget(authBody(
                QStringLiteral("TAVIX was built for one thing: make your\ntime on this device count."), 15));
            fixed = nextButton(QStringLiteral("THAT ENDS NOW \u2192"));
            break;
        case 2: {
            col->addWidget(tagText(QStringLiteral("IDENTIFICATION")));
            col->addWidget(headline(QStringLiteral("First\u2014\nwho are we\ntalking to?")));
            col->addWidget(authLabel(QStringLiteral("YOUR NAME")));
            auto* field = new TavixTextField();
            field->setObjectName(QStringLiteral("OnboardingName"));
            field->setHint(QStringLiteral("Enter your name"));
            // The stored name is put in before textChanged is connected, so filling the field does
            // not run the handler below, which would clear required_ and refresh while the page is
            // still being built.
            field->setText(nameText_);
            col->addWidget(field);
            connect(field, &TavixTextField::textChanged, this, [this](const QString& t) {
                nameText_ = t;
                // Typing withdraws the prompt: required_ is emptied first, so the refresh that
                // follows hides the box and tests the button against the new name.
                required_.reset();
                refresh();
            });
            col->addWidget(authBody(QStringLiteral("This will personalize your experience.")));
            KitText* prompt = nullptr;
            QWidget* box = requiredPrompt(&prompt);
            col->addWidget(box);
            addRefresh([this, box, prompt] {
                // required_ is shared with page 8, so the page number is tested too. Without it, a
                // prompt raised on one page would also show the box on the other.
                box->setVisible(required_.has_value() && page_ == 2);
                prompt->setText(required_.value_or(QString()));
            });
            // The name is trimmed for the test, so one made of spaces alone leaves the button
            // disabled.
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"),
                               [this] { return !nameText_.trimmed().isEmpty(); });
            break;
        }
        case 3: {
            echoBlock([this] {
                return std::vector<std::pair<QString, QString>>{{QStringLiteral("Your name"), displayName()}};
            });
            col->addWidget(tagText(QStringLiteral("A LITTLE CONTEXT")));
            col->addWidget(headline(QStringLiteral("Tell us a bit\nabout you.")));
            col->addWidget(authBody(
                QStringLiteral("This tunes the tone and pace. Skip anything you would rather not say.")));
            col->addWidget(authLabel(QStringLiteral("YOUR AGE")));
            std::vector<QWidget*> ages;
            for (const QString& chip : ob::ageChips()) {
                // The chosen chip is found from the stored age, not remembered by itself: a click
                // on "25-34" stores 29, and 29 maps back to "25-34". With no age, or an age that
                // stands for no chip, no chip is marked.
                auto* c = new Choice(Choice::Kind::chip, chip,
                                     [this, chip] { return ob::ageBandLabel(age_) == chip; });
                connect(c, &QAbstractButton::clicked, this, [this, chip] {
                    // age_ is overwritten only when the chip has an age, so a chip text missing
                    // from the age table would leave the earlier answer in place.
                    if (auto a = ob::ageFromBand(chip)) age_ = a;
                    refresh();
                });
                ages.push_back(c);
            }
            col->addWidget(singleChoice(wrapChoices(ages), QStringLiteral("Your age"), ages));
            col->addWidget(authLabel(QStringLiteral("WHAT YOU DO")));
            std::vector<QWidget*> jobs;
            // These texts serve both as labels and as the stored values, so rewording one means an
            // occupation_ stored under the old text no longer marks a chip. "Rather not say" is
            // stored like the others, which keeps it apart from no answer.
            for (const char* j : {"Technology", "Entrepreneur", "Remote", "Finance", "Creative", "Student",
                                  "Caregiver", "Retired", "Other", "Rather not say"}) {
                const std::string job = j;
                auto* c = new Choice(Choice::Kind::chip, QLatin1String(j),
                                     [this, job] { return occupation_ == job; });
                connect(c, &QAbstractButton::clicked, this, [this, job] {
                    occupation_ = job;
                    refresh();
                });
                jobs.push_back(c);
            }
            col->addWidget(singleChoice(wrapChoices(jobs), QStringLiteral("What you do"), jobs));
            // No test is passed, so the page can be left with neither question answered, and age_
            // and occupation_ may still be unset afterwards.
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"));
            break;
        }
        case 4: {
            col->addWidget(tagText(QStringLiteral("TWO QUICK QUESTIONS")));
            col->addWidget(headline(QStringLiteral("How you work,\nin a few clicks.")));
            // Adds a question with its tiles and ties them to one member through slot. The lambda
            // itself captures by reference, which is fine as it is called within this case. The
            // closures it hands to the tiles outlive it, so they copy the slot pointer and the
            // answer text; slot must therefore point to a member of the screen, never to a local.
            auto question = [&](const QString& q, std::vector<const char*> answers,
                                std::optional<std::string>* slot) {
                auto* qt = authTitle(q, 17);
                col->addWidget(qt);
                auto* group = new QWidget();
                auto* gl = new QVBoxLayout(group);
                gl->setContentsMargins(0, 0, 0, 0);
                // The tiles sit in a group of their own, so that they are read as one question.
                // Taking over the column's spacing keeps them as far apart as if they stood in the
                // column directly.
                gl->setSpacing(col->spacing());
                std::vector<QWidget*> tiles;
                for (const char* a : answers) {
                    const std::string ans = a;
                    // An empty slot equals no answer, so no tile is marked until one is clicked.
                    // Since both tiles and slot work by value, clicking another tile replaces the
                    // answer and unmarks the first.
                    auto* tile = new Choice(Choice::Kind::tile, QLatin1String(a),
                                            [slot, ans] { return *slot == ans; });
                    // The slot is written before refresh(), because the button's test reads q1_
                    // and q2_ and would otherwise still see the old answers.
                    connect(tile, &QAbstractButton::clicked, this, [this, slot, ans] {
                        *slot = ans;
                        refresh();
                        applySmartDefaults();
                    });
                    gl->addWidget(tile);
                    tiles.push_back(tile);
                }
                col->addWidget(singleChoice(group, q, tiles));
            };
            // recommendedMode() and lostHours() compare these answers letter by letter. A tile
            // reworded here alone would still be stored, but would count there as no answer: 14
            // hours as the base and balanced as the mode.
            question(QStringLiteral("When you sit down to work, how long before something pulls you away?"),
                     {"< 5 min", "5-15 min", "15-30 min", "I stay focused"}, &q1_);
            col->addSpacing(8);
            question(QStringLiteral("How close are you to your biggest goal right now?"),
                     {"Just starting", "Made some progress", "About halfway", "Almost done"}, &q2_);
            // Both questions must be answered for this button, yet canSkipFrom(4) lets the page be
            // skipped, so code that reads q1_ or q2_ has to cope with either being empty.
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"), [this] { return q1_ && q2_; });
            break;
        }
        case 5: {
            col->addWidget(tagText(QStringLiteral("YOUR MISSION")));
            col->addWidget(headline(QStringLiteral("What are you\nworking toward?")));
            col->addWidget(authBody(QStringLiteral("Select all that apply.")));
            std::vector<QWidget*> chips;
            const std::pair<const char*, ui::IconGlyph> items[] = {{"Work", ui::IconGlyph{0xe8f9}},
                                                                   {"Health", ui::IconGlyph{0xe87d}},
                                                                   {"Growth", icons::trendingUp},
                                                                   {"Finance", ui::IconGlyph{0xe227}},
                                                                   {"Engineering", ui::IconGlyph{0xe86f}}};
            for (const auto& [name, icon] : items) {
                const std::string t = name;
                auto* c = new Choice(
                    Choice::Kind::chip, QLatin1String(name),
                    [this, t] { return std::find(targets_.begin(), targets_.end(), t) != targets_.end(); },
                    icon, true);
                // A click toggles the target. New ones go to the end, so targets_ keeps the order
                // of choosing, and derivedGoal() lists them in that order: taking "Work" off and
                // choosing it again moves it last.
                connect(c, &QAbstractButton::clicked, this, [this, t] {
                    auto it = std::find(targets_.begin(), targets_.end(), t);
                    if (it != targets_.end())
                        targets_.erase(it);
                    else
                        targets_.push_back(t);
                    refresh();
                });
                chips.push_back(c);
            }
            QWidget* targets = wrapChoices(chips);
            // Several answers may be chosen here, so the chips get a group name alone and not
            // singleChoice(), which treats its answers as one choice moved by the arrow keys.
            ui::setAccessibleGroup(targets, QStringLiteral("What you are working toward"));
            col->addWidget(targets);
            auto* locked = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.bodyMedium.withSize(R::of(w).sp(14))
                    .withWeight(700)
                    .withColor(colors::readableShade(kGreen, TavixPalette::tavixPageBackground(w), 3.0));
            });
            locked->setObjectName(QStringLiteral("TargetLine"));
            col->addWidget(locked);
            addRefresh([this, locked] {
                // The line is hidden while nothing is chosen, so the cluster text, which the test
                // below also picks for an empty list, is seen from two targets on.
                locked->setVisible(!targets_.empty());
                locked->setText(targets_.size() == 1 ? QStringLiteral("Target locked. Keep going.")
                                                     : QStringLiteral("Focus cluster identified."));
            });
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"), [this] { return !targets_.empty(); });
            break;
        }
        // This page has no button: choosing a band moves on by itself, and canSkipFrom(6) allows
        // leaving without one.
        case 6: {
            echoBlock([this] {
                std::vector<std::pair<QString, QString>> e{{QStringLiteral("Your name"), displayName()}};
                // mid(17) drops "Primary targets: ", so Work and Health read "Work, Health". The
                // test for an empty list is needed because derivedGoal() then returns a full
                // sentence without that prefix, which would be cut in the middle.
                if (!targets_.empty())
                    e.push_back({QStringLiteral("What matters most"),
                                 QString::fromStdString(ob::derivedGoal(targets_)).mid(17)});
                return e;
            });
            col->addWidget(tagText(QStringLiteral("BASELINE")));
            col->addWidget(headline(QStringLiteral("Your average\nscreen time\nper day?")));
            col->addWidget(authBody(QStringLiteral("A best guess is fine.")));
            std::vector<QWidget*> chips;
            for (ScreenTimeBand::Value v : ScreenTimeBand::values) {
                const ScreenTimeBand band(v);
                // The label goes in with its length, so it does not have to end in a null
                // character.
                auto* c = new Choice(Choice::Kind::chip,
                                     QString::fromUtf8(band.label().data(), int(band.label().size())),
                                     [this, v] { return band_ && *band_ == v; });
                connect(c, &QAbstractButton::clicked, this, [this, v] {
                    // The band is stored and shown at once, and the page moves on 220 ms later,
                    // which leaves the marked chip visible for a moment. Whatever reads band_ in
                    // the meantime already finds the new value.
                    band_ = ScreenTimeBand(v);
                    refresh();
                    QPointer<OnboardingScreen> s(this);
                    // The coroutine takes the screen as a parameter and captures nothing.
                    // Parameters are copied into the coroutine's own frame, while captures would
                    // live in a temporary lambda that is gone once the delay suspends it.
                    fireAndForget(
                        [](QPointer<OnboardingScreen> s) -> QCoro::Task<> {
                            co_await screenDelay(std::chrono::milliseconds(220));
                            // The screen may have been closed during the delay; the QPointer is
                            // then null and the step is dropped. settled() is emitted after
                            // next(), so a listener finds the move already requested.
                            if (s) {
                                s->next();
                                emit s->settled();
                            }
                        }(s),
                        "[Onboarding] band");
                });
                chips.push_back(c);
            }
            // Choosing moves on to the next page: the arrows only move.
            col->addWidget(singleChoice(wrapChoices(chips), QStringLiteral("Screen time per day"), chips, false));
            break;
        }
        // This page has two faces, the calculation in progress and the result. The widgets of both
        // are built here, and the refresher at the end shows one set and hides the other, so the
        // button and the texts start out without their final state.
        case 7: {
            auto* tag = tagText(QString());
            col->addWidget(tag);
            auto* title = headline(QString());
            title->setObjectName(QStringLiteral("RealityTitle"));
            col->addWidget(title);
            auto* bar = new ObsidianProgressBar(0, kRed, 5);
            col->addWidget(bar);
            auto* processing = authBody(QStringLiteral("Processing your inputs..."));
            col->addWidget(processing);
            auto* cardBody = new QWidget();
            auto* cl = column(cardBody, 4);
            auto* hours = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.displayMedium.withFamily(TextStyle::Family::SpaceGrotesk)
                    .withSize(R::of(w).sp(48))
                    .withWeight(900)
                    .withColor(colors::readableShade(kRed, TavixPalette::tavixPageBackground(w), 3.0));
            });
            hours->setObjectName(QStringLiteral("LostHours"));
            cl->addWidget(hours);
            cl->addWidget(authBody(QStringLiteral("lost every week to distraction")));
            auto* card = new ObsidianSurface(cardBody);
            // kRed is a shared constant, so the see-through tint is made on a copy.
            QColor tint = kRed;
            tint.setAlphaF(0.10);
            card->setColor(tint);
            card->setBorderColor(QColor(kRed.red(), kRed.green(), kRed.blue(), 90));
            col->addWidget(card);
            auto* yearLine = authBody(QString(), 16);
            yearLine->setObjectName(QStringLiteral("YearLine"));
            col->addWidget(yearLine);
            auto* bandLine = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.bodyMedium.withSize(R::of(w).sp(15))
                    .withWeight(700)
                    .withColor(colors::readableShade(kRed, TavixPalette::tavixPageBackground(w), 4.5));
            });
            bandLine->setObjectName(QStringLiteral("BandLine"));
            bandLine->setWordWrap(true);
            col->addWidget(bandLine);
            auto* note = authBody(
                QStringLiteral("Based on your own estimate, across an average 16 waking hours a day."), 12);
            col->addWidget(note);
            auto* button = nextButton(QStringLiteral("CHANGE THIS \u2192"));
            fixed = button;
            // The widget pointers are copied into the closure, as the locals are gone when it
            // runs. Answers and progress are read through this, so going back and changing an
            // answer changes the figures on the next refresh.
            addRefresh([=, this] {
                // The calculation face ends when the run reaches 1 or as soon as realityRevealed_
                // is set, whichever comes first. Once revealed, the page keeps showing the result
                // even if runValue_[0] starts again from 0.
                const bool analysing = runValue_[0] < 1 && !realityRevealed_;
                tag->setText(analysing ? QStringLiteral("ANALYZING") : QStringLiteral("YOUR REALITY"));
                title->setText(analysing
                                   ? QStringLiteral("Calculating your\nexecution gap...")
                                   : QStringLiteral("Based on your\nanswers, %1\u2014").arg(displayName()));
                bar->setVisible(analysing);
                bar->setValue(runValue_[0]);
                processing->setVisible(analysing);
                // For example, "5-15 min" and "Made some progress" without a band give 14 + 2 = 16
                // hours a week. Over 52 weeks that is 832 hours, shown as "More than 20 full-time
                // work weeks."
                const int lost = ob::lostHours(q1_, q2_, band_);
                hours->setText(QStringLiteral("%1 hours").arg(lost));
                card->setVisible(!analysing);
                yearLine->setVisible(!analysing);
                yearLine->setText(QStringLiteral("That's %1 hours this year.\n%2\nGone.")
                                      .arg(lost * 52)
                                      .arg(ob::workWeeksLine(lost * 52)));
                // The sentence about days and the note on its basis need a real estimate, so both
                // stay hidden when the question was skipped or answered with the unknown band.
                const bool showBand = !analysing && band_ && *band_ != ScreenTimeBand::unknown;
                bandLine->setVisible(showBand);
                note->setVisible(showBand);
                // Guards the dereference, as the refresher also runs before a band is chosen. For
                // the unknown band the text is set all the same, but the line is hidden.
                if (band_)
                    bandLine->setText(
                        QStringLiteral("At %1 a day, you'll spend %2 days on screens this year.")
                            .arg(QString::fromUtf8(band_->label().data(), int(band_->label().size()))
                                     .toLower())
                            .arg(ob::daysOnPhoneThisYear(band_)));
                // The button waits for realityRevealed_ alone, so the result can be on show for a
                // while before the page can be left through it.
                button->setVisible(realityRevealed_);
            });
            break;
        }
        // The cards take the place of a button here: a click goes to selectMode(). canSkipFrom(8)
        // is false, so the page offers no skip either.
        case 8: {
            col->addWidget(tagText(QStringLiteral("CHOOSE INTENSITY")));
            col->addWidget(authBody(QStringLiteral("How hard should TAVIX push you?"), 16));
            KitText* prompt = nullptr;
            QWidget* box = requiredPrompt(&prompt);
            col->addWidget(box);
            addRefresh([this, box, prompt] {
                // The counterpart of the box on page 2: the same required_ text, shown here when
                // page 8 is the current one.
                box->setVisible(required_.has_value() && page_ == 8);
                prompt->setText(required_.value_or(QString()));
            });
            std::vector<QWidget*> cards;
            modeGrid_ = new QWidget();
            auto* grid = new QGridLayout(modeGrid_);
            grid->setContentsMargins(0, 0, 0, 0);
            for (std::size_t i = 0; i < modes().size(); ++i) {
                // The key is copied into a string of its own, since the closures below outlive
                // this loop and each needs the key of its own card.
                const std::string key = modes()[i].key;
                auto* card = new ModeTile(
                    modes()[i], [this, key] { return modeChosen_ && mode_ == key; },
                    [this, key] { return ob::recommendedMode(q1_, q2_) == key; });
                // The card does not write mode_ itself. It is marked only when mode_ matches and
                // modeChosen_ is set, so a mode held before any choice marks no card. The
                // recommendation is worked out anew from q1_ and q2_ when asked for, so it follows
                // changed answers.
                connect(card, &QAbstractButton::clicked, this, [this, key] { selectMode(key); });
                // Fills two columns row by row: card 2 goes to row 1, column 0, and card 3 beside
                // it.
                grid->addWidget(card, int(i) / 2, int(i) % 2);
                cards.push_back(card);
            }
            // With false, the arrow keys move the focus among the cards without choosing, so a
            // reader can go through the modes before selectMode() is called.
            col->addWidget(singleChoice(modeGrid_, QStringLiteral("Intensity"), cards, false));
            break;
        }
        // Built like page 7, with a progress face and a result face, but driven by its own pair,
        // runValue_[1] and planRevealed_, so the two pages run independently.
        case 9: {
            auto* tag = tagText(QString());
            col->addWidget(tag);
            auto* title = headline(QString());
            col->addWidget(title);
            auto* bar = new ObsidianProgressBar(0, kAccent, 5);
            col->addWidget(bar);
            auto* rowsBox = new QWidget();
            auto* rl = new QGridLayout(rowsBox);
            rl->setContentsMargins(0, 0, 0, 0);
            rl->setHorizontalSpacing(16);
            rl->setVerticalSpacing(10);
            // The spare width goes to the values, while the labels keep the width of the widest
            // one.
            rl->setColumnStretch(1, 1);
            std::vector<KitText*> values;
            int planRow = 0;
            for (const char* label : {"Mode", "Focus areas", "Habit timeline", "Daily check-ins"}) {
                // As written (not upper-cased) and on one line: the column is as wide as its widest label.
                auto* l = new KitText(QString::fromLatin1(label), [](const QWidget* w) {
                    return Theme::of(w)
                        .textTheme.bodySmall.withSize(R::of(w).sp(13))
                        .withWeight(600)
                        .withColor(TavixPalette::tavixOnSurfaceVariant(w));
                });
                l->setObjectName(QStringLiteral("PlanLabel"));
                l->setWordWrap(false);
                l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
                rl->addWidget(l, planRow, 0, Qt::AlignLeft | Qt::AlignVCenter);
                auto* v = authTitle(QString(), 16);
                v->setObjectName(QStringLiteral("PlanValue"));
                rl->addWidget(v, planRow, 1);
                // The refresher fills the values by position, so their order must stay that of the
                // labels above: mode, focus areas, timeline, check-ins. A label put in between
                // would shift the later texts to the wrong rows.
                values.push_back(v);
                ++planRow;
            }
            auto* rowsCard = new ObsidianSurface(rowsBox);
            col->addWidget(rowsCard);
            auto* quote = new KitText(
                QStringLiteral(
                    "\"People who track their execution are\n3\u00d7 more likely to achieve their goals.\""),
                [](const QWidget* w) {
                    TextStyle s = Theme::of(w)
                                      .textTheme.bodyLarge.withSize(R::of(w).sp(15))
                                      .withColor(TavixPalette::tavixOnSurface(w));
                    return s;
                });
            QFont qf = quote->font();
            qf.setItalic(true);
            quote->setFont(qf);
            quote->setWordWrap(true);
            auto* quoteCard = new ObsidianSurface(quote);
            quoteCard->setBorderColor(kAccent);
            col->addWidget(quoteCard);
            auto* button = nextButton(QStringLiteral("THIS IS MY PLAN \u2192"));
            fixed = button;
            addRefresh([=, this] {
                // As on page 7, either a finished run or the revealed flag ends the progress face,
                // while the button further down looks at the flag alone.
                const bool building = runValue_[1] < 1 && !planRevealed_;
                tag->setText(building ? QStringLiteral("BUILDING YOUR SYSTEM") : QStringLiteral("YOUR PLAN"));
                title->setText(building ? QStringLiteral("Personalizing your\nexecution plan...")
                                        : QStringLiteral("Here's your\nplan, %1.").arg(displayName()));
                bar->setVisible(building);
                bar->setValue(runValue_[1]);
                rowsCard->setVisible(!building);
                quoteCard->setVisible(!building);
                // Used when mode_ matches no key in the mode table, so the row is never blank.
                QString modeLabel = QStringLiteral("BALANCED");
                for (const ModeData& m : modes())
                    if (mode_ == m.key) modeLabel = QLatin1String(m.label);
                values[0]->setText(modeLabel);
                // Page 5 can be skipped, so the list may be empty here. It then reads "All areas",
                // which also keeps mid(17) away from the sentence that derivedGoal() returns for
                // no targets.
                values[1]->setText(targets_.empty()
                                       ? QStringLiteral("All areas")
                                       : QString::fromStdString(ob::derivedGoal(targets_)).mid(17));
                // The last two rows are fixed texts and do not depend on the answers.
                values[2]->setText(QStringLiteral("21 days"));
                values[3]->setText(QStringLiteral("8 AM + 8 PM"));
                button->setVisible(planRevealed_);
            });
            break;
        }
        // The inner braces give the local variable a scope of its own: without them the case
        // labels that follow would jump past its initialisation, which C++ does not allow.
        case 10:
            col->addWidget(tagText(QStringLiteral("BEFORE WE START")));
            col->addWidget(headline(QStringLiteral("A few things\nTAVIX needs\nto work.")));
            {
                // Two things, as the headline says: check-ins (the next page) and the guard that
                // blocks, which the permission gate asks for when blocking first needs it.
                auto* needs =
                    authBody(QStringLiteral("Check-ins need your permission, on the next page. Blocking "
                                            "needs the TAVIX guard service on this computer: if it is "
                                            "not running, TAVIX asks you to start it the first time a "
                                            "rule or a session blocks."),
                             15);
                needs->setObjectName(QStringLiteral("OnboardingNeeds"));
                col->addWidget(needs);
            }
            fixed = nextButton(QStringLiteral("START SETUP"));
            break;
        case 11: {
            col->addWidget(tagText(QStringLiteral("PERMISSIONS")));
            col->addWidget(headline(QStringLiteral("Turn on what\nTAVIX needs.")));
            col->addWidget(authBody(
                QStringLiteral("Grant what you want \u2014 skip any and change it later in Shield. "
                               "TAVIX just does less without them.")));
            auto* rowBody = new QWidget();
            auto* row = new QHBoxLayout(rowBody);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(12);
            auto* bell = new ui::IconView(icons::notifications, 22);
            bell->setColor(kAccent);
            row->addWidget(bell, 0, Qt::AlignTop);
            // column() returns the layout it put on the new widget, and parentWidget() gets that
            // widget back, so it can be added to the row without a separate variable beforehand.
            auto* texts = column(new QWidget(), 4);
            auto* tw = texts->parentWidget();
            texts->addWidget(authTitle(QStringLiteral("Notifications"), 16));
            texts->addWidget(authBody(QStringLiteral("Check-ins and reminders that hold you to it while "
                                                     "TAVIX runs in the background. No promos."),
                                      13));
            // The text takes the stretch and wraps in the width that is left, while the bell and
            // the button keep their own size.
            row->addWidget(tw, 1);
            auto* allow = new TavixButton(TavixButton::Kind::Text, QStringLiteral("ALLOW"));
            allow->setObjectName(QStringLiteral("OnboardingAllow"));
            allow->setTextColor(kAccent);
            // "ALLOWED" only once a notification service took the request; without one this
            // desktop shows no notices, and the row says so.
            addRefresh([this, allow] {
                allow->setLabel(notificationsAllowed_       ? QStringLiteral("ALLOWED")
                                : notificationsUnavailable_ ? QStringLiteral("UNAVAILABLE")
                                                            : QStringLiteral("ALLOW"));
                // Open to clicks only before the first request. While one is under way asking_
                // blocks a second, and after the reply exactly one of the two flags is set, so the
                // button stays disabled with its outcome as the label.
                allow->setEnabled(!notificationsAllowed_ && !notificationsUnavailable_ && !asking_);
            });
            connect(allow, &QAbstractButton::clicked, this, [this] {
                // Set and shown before the request starts, so that the button is already disabled
                // while the reply is awaited.
                asking_ = true;
                refresh();
                QPointer<OnboardingScreen> s(this);
                fireAndForget(
                    [](QPointer<OnboardingScreen> s) -> QCoro::Task<> {
                        const bool served = co_await NotificationService::requestPermission();
                        // The screen may be gone by the time the reply comes, so this test has to
                        // stand before the first use of s. As on page 6, the pointer is passed as
                        // a parameter so that it outlives the lambda.
                        if (!s) co_return;
                        s->asking_ = false;
                        s->notificationsAllowed_ = served;
                        // Both flags come from the same reply, so they can never be true together.
                        // They are set before refresh(), which turns them into the label and the
                        // note below the row.
                        s->notificationsUnavailable_ = !served;
                        s->refresh();
                        emit s->settled();
                    }(s),
                    "[Onboarding] permissions");
            });
            row->addWidget(allow, 0, Qt::AlignVCenter);
            col->addWidget(new ObsidianSurface(rowBody));
            auto* none =
                authBody(QStringLiteral("No notification service runs on this desktop, so TAVIX cannot "
                                        "show check-ins here. Everything else works."),
                         13);
            none->setObjectName(QStringLiteral("OnboardingNoNotices"));
            // Hidden until a request has failed, so the note does not appear to someone who has
            // not pressed the button.
            addRefresh([this, none] { none->setVisible(notificationsUnavailable_); });
            col->addWidget(none);
            // No test is passed: the page can be left whether the permission was asked for,
            // granted or neither.
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"));
            break;
        }
        // No button is set for this last page, and canSkipFrom(12) is false, so nothing built here
        // leads onward.
        case 12:
            col->addWidget(tagText(QStringLiteral("YOUR DISTRACTIONS")));
            col->addWidget(headline(QStringLiteral("Pick what to\nblock once\nyou are in.")));
            col->addWidget(authBody(
                QStringLiteral("Tick the apps that pull you away most, or type the name of a program that is "
                               "not listed. Your first rule blocks them for two hours, starting in five "
                               "minutes; change it any time on Rules."),
                15));
            // The picker (the installed programs and a program by its name) is made when the page is
            // first entered.
            appList_ = new QWidget();
            appList_->setObjectName(QStringLiteral("OnboardingApps"));
            // The call is made for its side effect: it gives the empty holder a layout, which the
            // picker can later be added to through appList_->layout().
            column(appList_, 0);
            col->addWidget(appList_);
            break;
    }
    // fixed is not yet a child of body at this point, so the search below would not find it and it
    // is renamed by itself.
    if (fixed) fixed->setObjectName(QStringLiteral("OnboardingNext_%1").arg(n));
    // The prefix test leaves other buttons in the body alone, such as "OnboardingAllow", which
    // must keep its name.
    for (auto* b : body->findChildren<TavixButton*>())
        if (b->objectName().startsWith(QLatin1String("OnboardingNext_")))
            b->setObjectName(QStringLiteral("OnboardingNext_%1").arg(n));
    // From here on the body sits inside the shell's scroll area; a null button gives a page with
    // the scrolling part alone.
    QWidget* page = pageShell(body, fixed);
    page->setObjectName(QStringLiteral("OnboardingPage_%1").arg(n));
    if (n == 8) {
        // This has to follow pageShell(), which brings the scroll area. The result is used without
        // a null test, so the shell must go on containing a QScrollArea.
        modeArea_ = page->findChild<QScrollArea*>();
        // The screen's eventFilter() gets the events of both the viewport and the body before they
        // do, so it can react to a change in the visible area as well as in the content. The
        // filters are set for page 8 alone, the page whose grid and scroll area are kept in
        // members.
        modeArea_->viewport()->installEventFilter(this);
        body->installEventFilter(this);
    }
    return page;
}

}  // namespace tavix
