// Defines MainWindow, the updater's window and the conductor of one run.
#include "mainwindow.h"

#include "configuration.h"
#include "prepostinstalltaskspecification.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "ui_mainwindow.h"
#include "updateengine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

// Set by the constructor and cleared by the destructor only while it still points to that window.
MainWindow *MainWindow::s_instance = nullptr;

namespace {

const char makerUrl[] = "https://www.morvane.example/";

// The static QMessageBox call runs its own event loop and returns only when the box is dismissed,
// so signals can still be delivered meanwhile.
void showErrorBox(QWidget *parent, const QString &text)
{
    QMessageBox::critical(parent, QObject::tr("Error"), text, QMessageBox::Ok);
}

} // namespace

MainWindow::MainWindow(Configuration *config) : QWidget(nullptr), ui(new Ui::MainWindow), m_config(config)
{
    s_instance = this;
    // Install-command tasks reach this window through the handler when a command asks for a
    // restart.
    PrePostInstallTaskSpecification::s_restartHandler = this;

    m_engine = new UpdateEngine(config, this);
    // Unlike fatalError, this path logs the text, adds it to the details and shows a box, but does
    // not end the program.
    connect(m_engine, &UpdateEngine::error, this, [this](const QString &text) {
        qWarning() << "Error:" << text;
        onAppendText(text);
        showErrorBox(this, text);
    });
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    // Scales the fraction by 1000: 0.25 becomes 250.
    connect(m_engine, &UpdateEngine::updateProgress, this,
            [this](qreal doneFrac) { ui->totalProgressBar->setValue(int(doneFrac * 1000)); });
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onEngineMessage);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);

    // Must run before the ui members are used below; the engine lambdas above touch ui only when
    // their signals fire.
    ui->setupUi(this);

    // Turning the details on first flushes the queued messages, so the view holds every line.
    connect(ui->detailsButton, &QPushButton::toggled, this, [this](bool shown) {
        if (shown)
            showPendingDetails();
    });
    // A checkable button emits toggled before clicked, so by now the queued lines are in and the
    // scroll reaches the real end.
    connect(ui->detailsButton, &QPushButton::clicked, this, [this]() {
        if (ui->outputTextEdit->isVisible()) {
            QScrollBar *bar = ui->outputTextEdit->verticalScrollBar();
            bar->setValue(bar->maximum());
        }
    });

    ui->banner->setUrl(QLatin1String(makerUrl));
    ui->morvaneLabel->setUrl(QLatin1String(makerUrl));
    // Stays hidden until showEvent gives it a size matching the version label.
    ui->morvaneLabel->hide();
    ui->outputTextEdit->hide();

    SingleInstanceChecker *checker = new SingleInstanceChecker(this);
    connect(checker, &SingleInstanceChecker::otherInstanceActivate, this, [this](const QString &message) {
        // Only "#", the message main sends, raises the window; anything else is ignored.
        if (message != QLatin1String("#"))
            return;
        raise();
        activateWindow();
    });

    connect(m_config, &Configuration::fatalError, this, [this](const QString &text) {
        qCritical() << "Fatal configuration error:" << text;
        showErrorBox(this, text);
        QCoreApplication::exit(1);
    });
    // Finds the window by its object name instead of capturing it; the box has no parent when none
    // matches. quit() makes the event loop return 0.
    connect(m_config, &Configuration::versionQueryFailed, this, []() {
        QWidget *parent = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("MainWindow")) {
                parent = widget;
                break;
            }
        }
        QMessageBox::critical(parent, QObject::tr("Error"),
                              QObject::tr("Failed to query latest client\nversion from update server."),
                              QMessageBox::Abort);
        QCoreApplication::quit();
    });
    // Both this signal and the timer in main call onStartUpdate; its flags make the later call
    // return at once.
    connect(m_config, &Configuration::ready, this, &MainWindow::onStartUpdate);

    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres using the available area's size only: on a 1920-pixel-wide area, a
        // 600-pixel-wide window gets x = 960 − 300 = 660.
        move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
    }
}

void MainWindow::onDownloadProgress(qulonglong done, qulonglong total, qulonglong speed, bool downloading)
{
    // A total of zero marks a new transfer, so the previous average is dropped.
    if (total == 0)
        m_estimate.reset();
    // Between two attempts nothing transfers for a moment; the average is kept for the next one.
    if (!downloading || total == 0) {
        ui->totalProgressBar->setFormat(QStringLiteral("%p%"));
        return;
    }
    m_estimate.add(done, total, speed);
    // The bar's own percentage stays in front; "%" in the figures cannot occur.
    ui->totalProgressBar->setFormat(QStringLiteral("%p% \u2013 ") + m_estimate.text());
}

MainWindow::~MainWindow()
{
    if (s_instance == this)
        s_instance = nullptr;
    delete ui;
}

void MainWindow::updateHeader()
{
    QString html;
    // With no version string the bold title is left out; the channel and step lines are always
    // shown.
    if (!m_config->m_versionString.isEmpty())
        html += QStringLiteral("<div style=\"font-weight:bold;font-size:large\">") +
                tr("Update to Morvane %1").arg(m_config->m_versionString) + QStringLiteral("</div>");

    QString channel;
    // An unlisted channel value leaves the name empty.
    switch (m_config->m_channel) {
    case Configuration::STABLE: channel = tr("Stable"); break;
    case Configuration::BETA: channel = tr("Beta"); break;
    case Configuration::ALPHA: channel = tr("Alpha"); break;
    }
    html += QStringLiteral("<div style=\"margin-top:0.2em\">") +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + QStringLiteral("</div>");
    html += QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">") +
            (m_config->m_clientUpdate ? tr("Step two: Updating Morvane client") : tr("Step one: Updating updater")) +
            QStringLiteral("</div>");
    ui->versionLabel->setText(html);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_updateFinished << m_updateStarted;
    // A finished or already started run is never started again in this process.
    if (m_updateFinished || m_updateStarted)
        return;
    if (m_engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_config->m_ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    // A failed initialize leaves m_updateStarted false, so the ready signal or the timer can try
    // again.
    if (!m_engine->initialize())
        return;
    qDebug() << "Update engine initialized";
    m_updateStarted = true;
    m_engine->startUpdate();
}

void MainWindow::onAppendText(QString text)
{
    // The log keeps what the player was told, for whoever looks into a failed update later.
    qDebug().noquote() << "Details:" << text;
    // Queued messages go in first, so this line follows them in their original order.
    showPendingDetails();
    ui->outputTextEdit->append(text);
}

void MainWindow::onEngineMessage(const QString &text)
{
    // While the details are visible, each message is added at once.
    if (!ui->outputTextEdit->isHidden()) {
        onAppendText(text);
        return;
    }
    // A large update sends thousands of messages, and the text view lays out each line as it
    // is added, even while hidden: close to a second of CPU for 2,000 files. Nobody reads them
    // until the details are shown, so they go in then, all at once.
    qDebug().noquote() << "Details:" << text;
    m_pendingDetails << text;
}

void MainWindow::showPendingDetails()
{
    if (m_pendingDetails.isEmpty())
        return;
    // Each message is one plain line, as append() with a plain text makes it.
    QTextCursor cursor(ui->outputTextEdit->document());
    cursor.movePosition(QTextCursor::End);
    // The separating newline is added only when the view already holds text, so the first line is
    // never blank.
    const bool empty = ui->outputTextEdit->document()->isEmpty();
    cursor.insertText((empty ? QString() : QStringLiteral("\n")) + m_pendingDetails.join(QLatin1Char('\n')));
    m_pendingDetails.clear();
}

void MainWindow::onFatalError(QString errorMessage)
{
    qCritical() << "Fatal error:" << errorMessage;
    showErrorBox(this, errorMessage);
    // Exit code 2 sets engine failures apart from configuration failures, which exit with 1;
    // app.exec in main returns this value.
    QCoreApplication::exit(2);
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    // Set first, so onStartUpdate refuses a new start from here on.
    m_updateFinished = true;
    // The program quits through the restart question, at once when it has been answered.
    if (m_rebootRequested) {
        // With a restart question open, the program quits now only if the player already asked to
        // close; otherwise answering the question ends it.
        if (m_closeRequested)
            QCoreApplication::quit();
        return;
    }
    if (m_config->m_clientUpdate) {
        // After one second the client is started and the window closes, which ends the event loop
        // when it is the last window.
        QTimer::singleShot(1000, this, [this]() {
            ProcessTools::startMv3Client(m_config->m_installDir);
            close();
        });
    } else {
        QTimer::singleShot(1000, this, &MainWindow::onStartNewUpdater);
    }
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    // Four arguments: the flag, the client type, the numeric version and the version string, with
    // "#" in place of an empty string so the count never changes.
    const QStringList args = {QStringLiteral("--clientupdate"), Configuration::defaultClientType(1),
                              QString::number(m_config->m_version),
                              m_config->m_versionString.isEmpty() ? QStringLiteral("#") : m_config->m_versionString};
    QString error;
    // On failure the session is discarded before the fatal error exits with 2.
    if (!ProcessTools::startClientUpdater(m_config->m_tempDir, args, &error)) {
        m_engine->discardSessionAfterFailedHandOver();
        onFatalError(error);
        return;
    }
    close();
}

void MainWindow::onUpdateCanceled()
{
    // The player agreed to abort, or a restart question ended the session: the cancel ends the
    // program.
    if (m_closeRequested) {
        QCoreApplication::quit();
        return;
    }
    // m_updateStarted stays true, so onStartUpdate will not begin another run in this process.
    m_updateFinished = false;
    m_engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    ui->totalProgressBar->setValue(0);
    // An open restart question quits the program once it is answered.
    if (m_rebootRequested)
        return;

    // One box at a time: further cancels while it is open only add to the log.
    static bool boxOpen = false;
    // The box's nested event loop can deliver another cancel; the static flag, shared by every
    // MainWindow, keeps a second box from opening.
    if (boxOpen)
        return;
    boxOpen = true;
    QMessageBox::critical(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    boxOpen = false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // With no session running, closing needs no question.
    if (!m_engine->isSessionActive()) {
        event->accept();
        return;
    }
    // The window stays open; if the player confirms, the cancel ends in onUpdateCanceled, which
    // quits.
    event->ignore();
    // A close attempt while a cancel is already under way asks nothing again.
    if (m_closeRequested)
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        m_closeRequested = true;
        m_engine->cancelUpdate();
    }
}

void MainWindow::showEvent(QShowEvent *event)
{
    // The version label's height is known only once the layout has run, so the logo is sized here
    // as a square of that side.
    const int side = ui->versionLabel->height();
    ui->morvaneLabel->setMaximumSize(side, side);
    ui->morvaneLabel->show();
    QWidget::showEvent(event);
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    // A second command asking for a restart changes nothing: the question stands.
    if (m_rebootRequested)
        return;
    // Set before the question, whose nested event loop could deliver another request.
    m_rebootRequested = true;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not reboot now, the "
           "Morvane update will be cancelled.</p><p>Do you want to reboot now?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        // "Yes" leaves the marker "mv3_force_update" and "No" leaves "mv3_force_update_check";
        // delete_force_update_files removes both when a first phase starts.
        write_force_update_file(QStringLiteral("mv3_force_update"));
        QApplication::beep();
    } else {
        write_force_update_file(QStringLiteral("mv3_force_update_check"));
    }
    // Later steps may still run: end the session through the engine as closing the window does,
    // so a replacement under way rolls back, and quit once it has ended.
    if (m_engine->isSessionActive()) {
        m_closeRequested = true;
        m_engine->cancelUpdate();
        return;
    }
    QCoreApplication::quit();
}

void MainWindow::write_force_update_file(const QString &name)
{
    // The file is left empty; only its presence in the temporary path is written here.
    QFile file(QDir::tempPath() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        onAppendText(tr("Failed to store force update notice"));
        qDebug() << "Failed to store force update notice";
        return;
    }
    file.close();
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_config->m_clientUpdate;
    // Only the first phase removes the markers, so a second phase started for the client leaves
    // them in place.
    if (m_config->m_clientUpdate)
        return;
    QFile::remove(QDir::tempPath() + QStringLiteral("/mv3_force_update"));
    QFile::remove(QDir::tempPath() + QStringLiteral("/mv3_force_update_check"));
}
