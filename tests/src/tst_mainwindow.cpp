// Tests MainWindow: the form, the header, progress, message boxes, notice files and the single-instance raise.
#include "buildpaths.h"
#include "boxanswerer.h"
#include "spytexts.h"
#include "configuration.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "testevents.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QTranslator>
#include <QtTest>

namespace {

// Counts the close events a widget receives.
class CloseWatch : public QObject
{
public:
    // The filter is installed on construction and always returns false, so every close event still
    // reaches the widget; it is only counted.
    explicit CloseWatch(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            ++count;
        return false;
    }
};

} // namespace

// Each test gets a fresh TMPDIR under m_dir for notice files, and the update ini is removed before
// and after each test.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formHasNamedWidgets();
    void detailsButtonTogglesLog();
    void hiddenDetailsWaitUntilShown_data();
    void hiddenDetailsWaitUntilShown();
    void picturesOpenMakerPage();
    void header_data();
    void header();
    void progressAboveOneIsIgnored();
    void engineErrorGoesToLogAndBox();
    void noticeFilesPerPhase_data();
    void noticeFilesPerPhase();
    void rebootQuestion_data();
    void rebootQuestion();
    void unwritableNoticeIsReported();
    void otherInstanceRaisesWindow();
    void guardNameDependsOnProgramAndHome();
    void closingIdleWindowAsksNothing();
    void closingDuringSessionAsks();
    void startWaitsForReadyConfigurationAndRunsOnce();
    void failedQueryShowsAbortBoxAndQuits();
    void downloadFiguresInTheProgressBar_data();
    void downloadFiguresInTheProgressBar();

private:
    // The directory exported as TMPDIR, where notice files and the captured client start are
    // checked.
    QString tmp() const { return m_dir.path() + QStringLiteral("/tmp"); }

    QTemporaryDir m_dir;
};

void tst_MainWindow::init()
{
    // The whole temporary tree is wiped and tmp is recreated, so notice files from the previous
    // test are gone.
    QDir(m_dir.path()).removeRecursively();
    QVERIFY(QDir().mkpath(tmp()));
    qputenv("TMPDIR", tmp().toUtf8());
    // Removed both here and in cleanup, so no test starts with a record another left behind.
    QFile::remove(UpdateIniData::updateIniPath());
}

void tst_MainWindow::cleanup()
{
    QFile::remove(UpdateIniData::updateIniPath());
}

// Checks the object names from the form, and that the banner and logo share one non-empty URL. The
// progress bar counts in thousandths, from 0 to 1000.
void tst_MainWindow::formHasNamedWidgets()
{
    Configuration config;
    MainWindow window(&config);
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Morvane 3 Client Update"));
    QCOMPARE(MainWindow::s_instance, &window);
    QCOMPARE(window.layout()->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(window.layout()->sizeConstraint(), QLayout::SetFixedSize);

    auto *version = window.findChild<QLabel *>(QStringLiteral("versionLabel"));
    auto *logo = window.findChild<UrlClickLabel *>(QStringLiteral("morvaneLabel"));
    auto *banner = window.findChild<UrlClickLabel *>(QStringLiteral("banner"));
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("totalProgressBar"));
    auto *log = window.findChild<QTextEdit *>(QStringLiteral("outputTextEdit"));
    auto *copyright = window.findChild<QLabel *>(QStringLiteral("copyrightLabel"));
    auto *details = window.findChild<QPushButton *>(QStringLiteral("detailsButton"));
    QVERIFY(version && logo && banner && bar && log && copyright && details);
    QVERIFY(window.findChild<QLayout *>(QStringLiteral("horizontalLayout_2")));
    QVERIFY(window.findChild<QLayout *>(QStringLiteral("horizontalLayout_3")));

    QCOMPARE(banner->minimumSize(), QSize(468, 60));
    QCOMPARE(banner->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!banner->url().isEmpty());
    QCOMPARE(logo->url(), banner->url());
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(log->maximumHeight(), 100);
    QVERIFY(log->isReadOnly());
    QCOMPARE(log->lineWrapMode(), QTextEdit::NoWrap);
    QVERIFY(log->tabChangesFocus());
    QVERIFY(copyright->openExternalLinks());
    QVERIFY(copyright->text().contains(QLatin1String("href")));
    QCOMPARE(details->text(), QStringLiteral("Details"));
    QVERIFY(details->isCheckable());

    // The logo's size limits depend on the laid-out version label, so they are compared only after
    // the window is exposed.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!log->isVisible());
    QVERIFY(logo->isVisible());
    QCOMPARE(logo->maximumWidth(), version->height());
    QCOMPARE(logo->maximumHeight(), version->height());
}

void tst_MainWindow::detailsButtonTogglesLog()
{
    Configuration config;
    MainWindow window(&config);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *log = window.findChild<QTextEdit *>(QStringLiteral("outputTextEdit"));
    auto *details = window.findChild<QPushButton *>(QStringLiteral("detailsButton"));
    // Forty lines are more than a 100-pixel-high log shows, so opening the details must scroll to
    // the last one.
    for (int i = 0; i < 40; ++i)
        emit window.engine()->message(QStringLiteral("line %1").arg(i));
    details->click();
    QVERIFY(log->isVisible());
    QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    QVERIFY(log->toPlainText().endsWith(QLatin1String("line 39")));
    details->click();
    QVERIFY(!log->isVisible());
}

void tst_MainWindow::hiddenDetailsWaitUntilShown_data()
{
    QTest::addColumn<bool>("shownFirst");
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("expected");
    const QString lines = QStringLiteral("line 0\nline 1\nline 2");
    QTest::newRow("hidden, then shown") << false << QString() << lines;
    QTest::newRow("hidden, then an error") << false << QStringLiteral("error") << lines + QStringLiteral("\nbad");
    QTest::newRow("shown") << true << QString() << lines;
}

// Lines sent while the details are hidden must not change the document until the button shows it.
// An error in that time is added after the earlier lines.
void tst_MainWindow::hiddenDetailsWaitUntilShown()
{
    QFETCH(bool, shownFirst);
    QFETCH(QString, then);
    QFETCH(QString, expected);
    // The window need not be on screen: what counts is whether the details are.
    Configuration config;
    MainWindow window(&config);
    auto *log = window.findChild<QTextEdit *>(QStringLiteral("outputTextEdit"));
    auto *details = window.findChild<QPushButton *>(QStringLiteral("detailsButton"));
    if (shownFirst)
        details->click();
    QSignalSpy changes(log->document(), &QTextDocument::contentsChange);
    for (int i = 0; i < 3; ++i)
        emit window.engine()->message(QStringLiteral("line %1").arg(i));
    // Hidden, the view does not take each line in as it comes; shown, it does.
    QCOMPARE(changes.count(), shownFirst ? 3 : 0);
    // Answers the error box with Ok, so emitting error does not wait on a user.
    BoxAnswerer answerer(QMessageBox::Ok);
    if (then == QLatin1String("error"))
        emit window.engine()->error(QStringLiteral("bad"));
    if (!shownFirst)
        details->click();
    // isHidden, not isVisible, because the window itself is never shown.
    QVERIFY(!log->isHidden());
    QCOMPARE(log->toPlainText(), expected);
}

namespace {

// Stands in for the desktop's web browser.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Called by name through the string "open" passed to setUrlHandler, so it must stay a slot
    // with this signature.
    void open(const QUrl &url) { opened << url; }
};

} // namespace

void tst_MainWindow::picturesOpenMakerPage()
{
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    Configuration config;
    MainWindow window(&config);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *banner = window.findChild<UrlClickLabel *>(QStringLiteral("banner"));
    auto *logo = window.findChild<UrlClickLabel *>(QStringLiteral("morvaneLabel"));
    // The click lands at (400, 50), inside the banner's 468 × 60 minimum size. The logo is clicked
    // with the right button, so either button opens the page.
    QTest::mouseClick(banner, Qt::LeftButton, Qt::NoModifier, QPoint(400, 50));
    QTest::mouseClick(logo, Qt::RightButton);
    // Unset before comparing, so a failure does not leave the handler pointing at the destroyed
    // recorder.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(recorder.opened.size(), 2);
    QCOMPARE(recorder.opened.at(0), QUrl(banner->url()));
    QCOMPARE(recorder.opened.at(1), QUrl(banner->url()));
}

// The bold title div appears only when the version string is non-empty. Channels 0, 1 and 2 give
// Stable, Beta and Alpha, and 7 leaves the name empty. clientUpdate 0 is step one and 1 is step
// two.
void tst_MainWindow::header_data()
{
    QTest::addColumn<QString>("versionString");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("html");

    const QString stableOne =
        QStringLiteral("<div style=\"margin-top:0.2em\">You are currently on <strong>Stable channel</strong>.</div>"
                       "<div style=\"margin-top:0.2em;font-style:italic\">Step one: Updating updater</div>");
    QTest::newRow("no version string") << "" << 0 << 0 << stableOne;
    QTest::newRow("3.1.0, beta, step two")
        << "3.1.0" << 1 << 1
        << "<div style=\"font-weight:bold;font-size:large\">Update to Morvane 3.1.0</div>"
           "<div style=\"margin-top:0.2em\">You are currently on <strong>Beta channel</strong>.</div>"
           "<div style=\"margin-top:0.2em;font-style:italic\">Step two: Updating Morvane client</div>";
    QTest::newRow("alpha")
        << "" << 2 << 0
        << "<div style=\"margin-top:0.2em\">You are currently on <strong>Alpha channel</strong>.</div>"
           "<div style=\"margin-top:0.2em;font-style:italic\">Step one: Updating updater</div>";
    QTest::newRow("unknown channel")
        << "" << 7 << 0
        << "<div style=\"margin-top:0.2em\">You are currently on <strong> channel</strong>.</div>"
           "<div style=\"margin-top:0.2em;font-style:italic\">Step one: Updating updater</div>";
}

void tst_MainWindow::header()
{
    QFETCH(QString, versionString);
    QFETCH(int, channel);
    QFETCH(int, clientUpdate);
    QFETCH(QString, html);

    Configuration config;
    config.m_versionString = versionString;
    config.m_channel = channel;
    config.m_clientUpdate = clientUpdate;
    MainWindow window(&config);
    window.updateHeader();
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("versionLabel"))->text(), html);
}

void tst_MainWindow::progressAboveOneIsIgnored()
{
    Configuration config;
    MainWindow window(&config);
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("totalProgressBar"));
    // 0.4567 × 1000 = 456.7 is truncated to 456, not rounded. 1.1 is above one and leaves the bar
    // unchanged, while 1.0 fills it to 1000.
    emit window.engine()->updateProgress(0.4567);
    QCOMPARE(bar->value(), 456);
    emit window.engine()->updateProgress(1.1);
    QCOMPARE(bar->value(), 456);
    emit window.engine()->updateProgress(1.0);
    QCOMPARE(bar->value(), 1000);
}

void tst_MainWindow::engineErrorGoesToLogAndBox()
{
    Configuration config;
    MainWindow window(&config);
    BoxAnswerer answerer(QMessageBox::Ok);
    // One error both logs the text and shows it in an Error box.
    emit window.engine()->error(QStringLiteral("could not read file /x correctly"));
    QVERIFY(answerer.answered);
    QCOMPARE(answerer.title, QStringLiteral("Error"));
    QCOMPARE(answerer.text, QStringLiteral("could not read file /x correctly"));
    QCOMPARE(window.findChild<QTextEdit *>(QStringLiteral("outputTextEdit"))->toPlainText(),
             QStringLiteral("could not read file /x correctly"));
}

void tst_MainWindow::noticeFilesPerPhase_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<bool>("kept");
    QTest::newRow("first phase removes") << 0 << false;
    QTest::newRow("second phase keeps") << 1 << true;
}

// Both notice files are written as empty files in TMPDIR. delete_force_update_files removes them
// only in the first phase, clientUpdate 0.
void tst_MainWindow::noticeFilesPerPhase()
{
    QFETCH(int, clientUpdate);
    QFETCH(bool, kept);
    Configuration config;
    config.m_clientUpdate = clientUpdate;
    MainWindow window(&config);
    window.write_force_update_file(QStringLiteral("mv3_force_update"));
    window.write_force_update_file(QStringLiteral("mv3_force_update_check"));
    // Size 0 shows the file exists and is empty; a missing file would also report 0, so the second
    // file's existence is checked directly.
    QCOMPARE(QFileInfo(tmp() + QStringLiteral("/mv3_force_update")).size(), 0);
    QVERIFY(QFile::exists(tmp() + QStringLiteral("/mv3_force_update_check")));
    window.delete_force_update_files();
    QCOMPARE(QFile::exists(tmp() + QStringLiteral("/mv3_force_update")), kept);
    QCOMPARE(QFile::exists(tmp() + QStringLiteral("/mv3_force_update_check")), kept);
}

void tst_MainWindow::rebootQuestion_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("absent");
    // Yes leaves mv3_force_update, No leaves mv3_force_update_check. Each answer must also leave
    // the other notice absent.
    QTest::newRow("yes") << int(QMessageBox::Yes) << "mv3_force_update"
                         << "mv3_force_update_check";
    QTest::newRow("no") << int(QMessageBox::No) << "mv3_force_update_check"
                        << "mv3_force_update";
}

void tst_MainWindow::rebootQuestion()
{
    QFETCH(int, answer);
    QFETCH(QString, notice);
    QFETCH(QString, absent);

    Configuration config;
    config.m_version = 5;
    config.m_clientUpdate = 1;
    config.m_clientType = QStringLiteral("client_linux_amd64");
    MainWindow window(&config);
    BoxAnswerer answerer{QMessageBox::StandardButton(answer)};
    // Asked from the running application loop, which the answer then ends.
    QTimer::singleShot(0, &window, &MainWindow::onRebootWithConfirmation);
    // The question is asked once exec is running. Answering it ends the loop with exit code 0.
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(answerer.answered);
    QCOMPARE(answerer.title, QStringLiteral("Confirm reboot"));
    QVERIFY(answerer.text.startsWith(QLatin1String("<p>A computer restart is required")));
    QCOMPARE(answerer.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(answerer.defaultButton, QMessageBox::Yes);
    QVERIFY(QFile::exists(tmp() + QLatin1Char('/') + notice));
    QVERIFY(!QFile::exists(tmp() + QLatin1Char('/') + absent));

    // An update that finishes after the question starts nothing: not the client, which would
    // follow after a second's pause, and not the window's close that goes with it.
    const QString runScriptLog = m_dir.path() + QStringLiteral("/client-started");
    // The install directory now holds a runnable mv3client_runscript.sh, which creates
    // runScriptLog if it is ever started.
    config.m_installDir = m_dir.path();
    QFile script(m_dir.path() + QStringLiteral("/mv3client_runscript.sh"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ntouch '" + runScriptLog.toUtf8() + "'\n");
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);
    CloseWatch closes(&window);
    emit window.engine()->updateFinished();
    TestEvents::passTimersOf(1000);
    // No close reached the window and the script never ran, even after updateFinished and the
    // passed timers.
    QCOMPARE(closes.count, 0);
    QVERIFY(!QFile::exists(runScriptLog));
}

void tst_MainWindow::unwritableNoticeIsReported()
{
    Configuration config;
    MainWindow window(&config);
    // A directory at the notice path makes the write fail, and the window logs the failure text
    // instead.
    QVERIFY(QDir().mkdir(tmp() + QStringLiteral("/mv3_force_update")));
    window.write_force_update_file(QStringLiteral("mv3_force_update"));
    QCOMPARE(window.findChild<QTextEdit *>(QStringLiteral("outputTextEdit"))->toPlainText(),
             QStringLiteral("Failed to store force update notice"));
}

void tst_MainWindow::otherInstanceRaisesWindow()
{
    Configuration config;
    MainWindow window(&config);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QWidget other;
    other.show();
    // Another window takes focus first, so the later activation of the main window can be
    // observed.
    other.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(other.isActiveWindow(), 30000);

    // Other texts are ignored; "#" brings the window to the front.
    auto *checker = window.findChild<SingleInstanceChecker *>();
    QVERIFY(checker);
    QSignalSpy received(checker, &SingleInstanceChecker::otherInstanceActivate);
    // "x" does arrive, as the spy shows, but once posted events are handled the other window must
    // still be active.
    QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("x")));
    QVERIFY(received.wait(30000));
    TestEvents::drainPosted();
    QVERIFY(!window.isActiveWindow());
    QVERIFY(other.isActiveWindow());
    QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#")));
    QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), 30000);
}

void tst_MainWindow::guardNameDependsOnProgramAndHome()
{
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", "/home/Some:One");
    // CRC-16 (ISO 3309) of the lower-case program path and the home, without "/" and ":".
    QString key = QCoreApplication::applicationFilePath().toLower() + QStringLiteral("/home/Some:One");
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const QString first = SingleInstanceChecker::serverName();
    QCOMPARE(first,
             QStringLiteral("MV3ClientUpdate") + QString::number(qChecksum(bytes.constData(), uint(bytes.size())), 16));
    // The checksum is printed in hex without leading zeros, giving one to four digits.
    QVERIFY(QRegularExpression(QStringLiteral("^MV3ClientUpdate[0-9a-f]{1,4}$")).match(first).hasMatch());
    qputenv("HOME", "/home/other");
    // serverName reads HOME each call, so another home gives another name.
    QVERIFY(SingleInstanceChecker::serverName() != first);
    qputenv("HOME", oldHome);
}

// With no session running, closing asks nothing. exec returns 0 once this last window closes.
void tst_MainWindow::closingIdleWindowAsksNothing()
{
    Configuration config;
    MainWindow window(&config);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Closed from the running application loop, which ends with the last window.
    QTimer::singleShot(0, &window, &QWidget::close);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!window.isVisible());
}

void tst_MainWindow::closingDuringSessionAsks()
{
    Configuration config;
    config.m_version = 6;
    config.m_clientType = QStringLiteral("update_linux_amd64");
    MainWindow window(&config);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Initialising the engine starts a session, so a close must now ask before aborting.
    QVERIFY(window.engine()->initialize());

    // Two No answers in a row: each refuses the close and keeps the window visible, so the
    // question is asked again each time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        BoxAnswerer no(QMessageBox::No);
        QVERIFY(!window.close());
        QVERIFY(no.answered);
        QCOMPARE(no.title, QStringLiteral("Question"));
        QCOMPARE(no.text, QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
        QCOMPARE(no.buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(window.isVisible());
    }

    // Even after Yes, close returns false: the window waits for the cancel to finish rather than
    // closing at once.
    BoxAnswerer yes(QMessageBox::Yes);
    QVERIFY(!window.close());
    QVERIFY(yes.answered);
    // Confirmed once: later close requests wait for the cancel without asking again.
    BoxAnswerer none(QMessageBox::Yes);
    QVERIFY(!window.close());
    // A question would have been asked inside close(); nothing is left open afterwards either.
    TestEvents::drainPosted();
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!none.answered);
    QVERIFY(window.isVisible());
}

void tst_MainWindow::startWaitsForReadyConfigurationAndRunsOnce()
{
    Configuration config;
    config.m_clientType = QStringLiteral("update_linux_amd64");
    MainWindow window(&config);
    window.show();
    QSignalSpy messages(window.engine(), &UpdateEngine::message);
    QSignalSpy canceled(window.engine(), &UpdateEngine::updateCanceled);

    // The start timer's attempt is refused while the version is unknown.
    QMetaObject::invokeMethod(&window, "onStartUpdate");
    QCOMPARE(window.engine()->state(), int(UpdateEngine::PRE_INIT));

    // The answer arrives: ready starts the update, the later timer call does nothing.
    UpdateVersions versions;
    // The stable entry ("21", "2.1") makes the configuration ready, and ready alone moves the
    // engine to RUNNING.
    versions[QStringLiteral("stable")] = qMakePair(QStringLiteral("21"), QStringLiteral("2.1"));
    config.on_updateAvailable(versions);
    QCOMPARE(window.engine()->state(), int(UpdateEngine::RUNNING));
    QMetaObject::invokeMethod(&window, "onStartUpdate");
    const QString started = QStringLiteral("Starting update process for updater");
    // The later timer call must not start a second session, so the start message appears once.
    QCOMPARE(spyTexts(messages).count(started), 1);

    // No file server answers here: the session ends cancelled, its box is answered, nothing restarts.
    Configuration::s_updateImageUrl = QStringLiteral("http://127.0.0.1:1/");
    BoxAnswerer ok(QMessageBox::Ok);
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(ok.answered, 30000);
    QCOMPARE(ok.title, QStringLiteral("Update"));
    // After the cancelled session another timer call still starts nothing; the count stays at one.
    QMetaObject::invokeMethod(&window, "onStartUpdate");
    QCOMPARE(spyTexts(messages).count(started), 1);
    // With no session running, close succeeds without a question.
    QVERIFY(window.close());
}

void tst_MainWindow::failedQueryShowsAbortBoxAndQuits()
{
    Configuration config;
    MainWindow window(&config);
    QSignalSpy ready(&config, &Configuration::ready);
    BoxAnswerer answerer(QMessageBox::Abort);
    // Delivered into the running application loop, which the failure then ends with 0.
    QTimer::singleShot(0, &config, [&config]() { config.on_updateAvailable(UpdateVersions()); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(answerer.answered);
    QCOMPARE(answerer.title, QStringLiteral("Error"));
    QCOMPARE(answerer.text, QStringLiteral("Failed to query latest client\nversion from update server."));
    QCOMPARE(answerer.buttons, QMessageBox::StandardButtons(QMessageBox::Abort));
    QCOMPARE(ready.count(), 0);
}

void tst_MainWindow::downloadFiguresInTheProgressBar_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QVector<quint64>>("speeds"); // one engine statistics tick each
    QTest::addColumn<quint64>("done");
    QTest::addColumn<bool>("downloading");
    QTest::addColumn<QString>("text");

    // Units are binary: 8.5 × 1048576 = 8912896. gb12 is 1.2 × 1073741824 rounded up, and the
    // total is 3.4 GiB rounded up.
    const quint64 mb85 = 8912896; // 8.5 MB/s
    const QVector<quint64> steady(10, mb85);
    QVector<quint64> burst = steady;
    burst << 10 * mb85;
    const quint64 gb12 = 1288490189;
    // 3650722202 − 1288490189 = 2362232013 bytes left at 8912896 B/s is about 265 s, shown as
    // about 4 min. The bar shows 0% because no updateProgress is emitted.
    QTest::newRow("steady") << "en" << steady << gb12 << true
                            << QStringLiteral("0% \u2013 1.2 GB of 3.4 GB, 8.5 MB/s, about 4 min left");
    // A second at ten times the speed moves the estimate a little, not to a tenth.
    QTest::newRow("one fast second") << "en" << burst << gb12 << true
                                     << QStringLiteral("0% \u2013 1.2 GB of 3.4 GB, 10.2 MB/s, about 4 min left");
    // Two ticks are too few for an estimate, so only the speed is shown.
    QTest::newRow("too early for an estimate") << "en" << QVector<quint64>{mb85, mb85} << gb12 << true
                                               << QStringLiteral("0% \u2013 1.2 GB of 3.4 GB, 8.5 MB/s");
    // 300 × 1024 = 307200 B/s across all 3650722202 bytes is about 11884 s, i.e. 3 h 18 min.
    QTest::newRow("slow line, hours") << "en" << QVector<quint64>(5, 300 * 1024) << quint64(0) << true
                                      << QStringLiteral("0% \u2013 0 KB of 3.4 GB, 300 KB/s, about 3 h 18 min left");
    QTest::newRow("German") << "de" << steady << gb12 << true
                            << QStringLiteral("0% \u2013 1,2 GB von 3,4 GB, 8,5 MB/s, noch etwa 4 Minuten");
    // A final tick with the downloading flag false removes the figures, leaving only the
    // percentage.
    QTest::newRow("nothing transferring") << "en" << steady << gb12 << false << QStringLiteral("0%");
}

void tst_MainWindow::downloadFiguresInTheProgressBar()
{
    QFETCH(QString, language);
    QFETCH(QVector<quint64>, speeds);
    QFETCH(quint64, done);
    QFETCH(bool, downloading);
    QFETCH(QString, text);

    QTranslator translator;
    // The current default locale is saved before either branch changes it, so it can be restored
    // after the text is read.
    const QLocale saved;
    if (language == QLatin1String("de")) {
        // Loads the German catalogue from the build's translations folder; without it the row
        // cannot pass.
        QVERIFY(translator.load(BuildPaths::translationsDir() + QStringLiteral("/update_de.qm")));
        QCoreApplication::installTranslator(&translator);
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    } else {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    Configuration config;
    MainWindow window(&config);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const quint64 total = 3650722202; // 3.4 GB
    // Every speed is one statistics tick with the same done and total figures.
    for (const quint64 speed : speeds)
        emit window.engine()->downloadProgress(done, total, speed, true);
    if (!downloading)
        emit window.engine()->downloadProgress(done, total, 0, false);
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("totalProgressBar"));
    const QString shown = bar->text();
    // Translator and locale are restored before QCOMPARE, which returns on failure and would
    // otherwise leave them set for later tests.
    QCoreApplication::removeTranslator(&translator);
    QLocale::setDefault(saved);
    QCOMPARE(shown, text);
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
