#include "ui/DownloadScreen.h"

#include "support/AimedClicks.h"
#include "support/PaintRecorder.h"
#include "ui/WidgetLookup.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>

using qel::network::DownloadProgress;
using qel::test::button;
using qel::test::label;
using qel::ui::DownloadScreen;

namespace {

const QString kPreparing = QStringLiteral("Подготовка...");
const QString kSpeedPending = QStringLiteral("Скорость: расчёт...");
constexpr int64_t kMiB = 1048576;
// Long enough for the frame that shows the newest record.
constexpr int kFrameWaitMs = 50;

// The defaults let a case name just the values it cares about. The failed count comes last, so
// setting it means spelling out the byte counts too.
DownloadProgress record(int completed, int total, int64_t fileBytes = 0, int64_t fileTotal = 0,
                        int64_t downloaded = 0, int failed = 0) {
    DownloadProgress progress;
    progress.completedFiles = completed;
    progress.totalFiles = total;
    progress.failedFiles = failed;
    progress.currentFileBytes = fileBytes;
    progress.currentFileTotal = fileTotal;
    progress.downloadedBytes = downloaded;
    return progress;
}

// Returns -1 for text that is not a speed with exactly two decimals, such as the pending text, so
// a caller can tell "no speed yet" from a real 0.00.
double speedOf(const QString& text) {
    const QRegularExpressionMatch match =
        QRegularExpression(R"(^Скорость: (\d+\.\d\d) МБ/с$)").match(text);
    return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
}

// Counts the paint events that a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }

    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

class DownloadScreenTest : public ::testing::Test {
protected:
    DownloadScreenTest() {
        // Both texts start as "Подготовка..."; the spinner's label is built first.
        QList<QLabel*> preparing;
        // Must run before a test changes the screen, because the labels are recognised by their
        // initial texts: two that read as preparing, and an empty one for the message.
        for (QLabel* child : m_screen.findChildren<QLabel*>()) {
            if (child->text() == kPreparing) {
                preparing.append(child);
            }
            if (child->text().isEmpty()) {
                m_message = child;
            }
        }
        m_spinnerText = preparing.at(0);
        m_status = preparing.at(1);
        for (QProgressBar* bar : m_screen.findChildren<QProgressBar*>()) {
            // The spinner's bar is the one with an empty range. Of the others, the first found
            // becomes m_overall and the next m_file, so this relies on the order in which the
            // screen creates them.
            if (bar->maximum() == 0) {
                m_spinnerBar = bar;
            } else {
                (m_overall ? m_file : m_overall) = bar;
            }
        }
        // The fixed size gives the long-error test a known width to compare the wrapped message
        // with.
        m_screen.resize(900, 600);
        m_screen.show();
    }

    // Both view checks need the screen itself to be shown: isVisible() is false for a child of a
    // hidden window, and then neither check holds.
    bool spinnerView() const { return m_spinnerBar->isVisible() && !m_overall->isVisible(); }
    bool progressView() const { return !m_spinnerBar->isVisible() && m_overall->isVisible(); }

    DownloadScreen m_screen;
    QLabel* m_spinnerText = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_files = label(&m_screen, QStringLiteral("0/0 файлов"));
    QLabel* m_speed = label(&m_screen, kSpeedPending);
    QProgressBar* m_spinnerBar = nullptr;
    QProgressBar* m_overall = nullptr;
    QProgressBar* m_file = nullptr;
    QAbstractButton* m_cancel = button(&m_screen, QStringLiteral("Отмена"));
    QAbstractButton* m_back = button(&m_screen, QStringLiteral("Назад"));
};

} // namespace

TEST_F(DownloadScreenTest, StartsPreparingInTheSpinnerView) {
    EXPECT_TRUE(spinnerView());
    EXPECT_EQ(m_spinnerText->text(), kPreparing);
    EXPECT_TRUE(m_cancel->isVisible());
    EXPECT_FALSE(m_back->isVisible());
    EXPECT_FALSE(m_message->isVisible());
    EXPECT_EQ(m_overall->minimum(), 0);
    EXPECT_EQ(m_overall->maximum(), 100);
    EXPECT_EQ(m_file->maximum(), 100);
}

TEST_F(DownloadScreenTest, RecordsSetCountsAndTruncatedPercentages) {
    struct Case {
        const char* name;
        DownloadProgress progress;
        QString files;
        int overall;
        int file;
    };
    // Each case starts from the bars the previous one left.
    const std::vector<Case> cases = {
        {"one of three", record(1, 3, 2, 3), "1/3 файлов (0 ошибок)", 33, 66},
        {"no total files", record(0, 0, 1, 4), "0/0 файлов (0 ошибок)", 33, 25},
        {"no file size", record(2, 3, 500, 0, 0, 1), "2/3 файлов (1 ошибок)", 66, 25},
        {"counts past the totals", record(5, 3, int64_t(1) << 50, 1), "5/3 файлов (0 ошибок)", 100,
         100},
        {"all done", record(3, 3, 7, 7), "3/3 файлов (0 ошибок)", 100, 100},
    };
    for (const Case& c : cases) {
        m_screen.updateProgress(c.progress);
        EXPECT_TRUE(progressView()) << c.name;
        QTest::qWait(kFrameWaitMs);

        EXPECT_TRUE(progressView()) << c.name;
        EXPECT_EQ(m_files->text(), c.files) << c.name;
        EXPECT_EQ(m_overall->value(), c.overall) << c.name;
        EXPECT_EQ(m_file->value(), c.file) << c.name;
    }
}

TEST_F(DownloadScreenTest, SpeedIsTheAverageOverMoreThanHalfASecond) {
    QElapsedTimer beforeReset;
    beforeReset.start();
    m_screen.reset();

    QStringList shown{m_speed->text()};
    m_screen.updateProgress(record(0, 3, 0, 0, kMiB));
    shown.append(m_speed->text());
    QTest::qWait(200);
    m_screen.updateProgress(record(0, 3, 0, 0, 2 * kMiB));
    const bool unchangedSoFar = m_speed->text() == kSpeedPending;
    shown.append(m_speed->text());
    shown.removeDuplicates();
    EXPECT_LE(shown.size(), 2) << "records close together change the text at most once";

    // The speed comes once more than 500 ms have passed, with or without a record.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_speed->text() != kSpeedPending; }, 3000));
    const qint64 longest = beforeReset.elapsed();
    const double speed = speedOf(m_speed->text());
    ASSERT_GE(speed, 0.0) << m_speed->text().toStdString();
    if (unchangedSoFar) {
        // The average over the whole time since the reset, which is more than 500 ms.
        EXPECT_GE(speed, 2.0 * 1000 / longest - 0.01) << m_speed->text().toStdString();
        EXPECT_LE(speed, 2.0 * 1000 / 500 + 0.01) << m_speed->text().toStdString();
    }

    const QString afterUpdate = m_speed->text();
    m_screen.updateProgress(record(1, 3, 0, 0, 60 * kMiB));
    EXPECT_EQ(m_speed->text(), afterUpdate) << "just after an update";

    ASSERT_TRUE(QTest::qWaitFor([&] { return m_speed->text() != afterUpdate; }, 3000));
    EXPECT_GT(speedOf(m_speed->text()), 0.0) << m_speed->text().toStdString();
    EXPECT_LE(speedOf(m_speed->text()), 58.0 * 1000 / 500 + 0.01) << m_speed->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return speedOf(m_speed->text()) == 0.0; }, 3000))
        << "no bytes since the last update: " << m_speed->text().toStdString();
}

// A transfer that stalls sends no more records; the speed still falls to zero within about a
// second of the last byte, then the screen stays still until bytes come again.
TEST_F(DownloadScreenTest, AStalledDownloadFallsToZeroAndStaysStill) {
    m_screen.reset();
    m_screen.updateProgress(record(0, 3, kMiB, 4 * kMiB, kMiB));
    QElapsedTimer sinceLastByte;
    sinceLastByte.start();

    ASSERT_TRUE(QTest::qWaitFor([&] { return m_speed->text() == "Скорость: 0.00 МБ/с"; }, 5000))
        << m_speed->text().toStdString();
    EXPECT_LE(sinceLastByte.elapsed(), 2500);
    QTest::qWait(kFrameWaitMs); // the paint of that text

    PaintCounter speedPaints(m_speed);
    QTest::qWait(1200);
    EXPECT_EQ(speedPaints.paints, 0);
    EXPECT_EQ(m_speed->text(), "Скорость: 0.00 МБ/с");

    m_screen.updateProgress(record(0, 3, 2 * kMiB, 4 * kMiB, 2 * kMiB));
    EXPECT_GT(speedOf(m_speed->text()), 0.0) << "bytes again, long after the last update";
}

// Each spinner step is followed by a call that blocks the event loop; its text is on screen
// before that call starts.
TEST_F(DownloadScreenTest, SpinnerTextsArePaintedBeforeTheCallerBlocks) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_screen));
    QTest::qWait(kFrameWaitMs);
    qel::test::PaintRecorder spinner(m_spinnerText, [this] { return m_spinnerText->text(); });

    m_screen.showSpinner("Проверка обновлений...");
    EXPECT_TRUE(spinner.painted("Проверка обновлений..."));
    m_screen.setStatus("Проверка Java...");
    EXPECT_TRUE(spinner.painted("Проверка Java..."));
    m_screen.updateProgress(record(0, 3));
    m_screen.showSpinner("Запуск Minecraft...");
    EXPECT_TRUE(spinner.painted("Запуск Minecraft..."));
}

TEST_F(DownloadScreenTest, StatusReachesTheSpinnerOnlyWhileItIsOnScreen) {
    m_screen.showSpinner("Проверка доступа...");
    m_screen.setStatus("Проверка Java...");
    EXPECT_EQ(m_spinnerText->text(), "Проверка Java...");
    EXPECT_EQ(m_status->text(), "Проверка Java...");

    m_screen.showProgress();
    m_screen.setStatus("Загрузка файлов...");
    EXPECT_EQ(m_status->text(), "Загрузка файлов...");
    EXPECT_EQ(m_spinnerText->text(), "Проверка Java...");

    m_screen.showSpinner("Запуск игры...");
    m_screen.hide();
    // The spinner view is selected but the window is hidden, so just the progress page's status
    // takes the new text.
    m_screen.setStatus("Запуск Minecraft...");
    EXPECT_EQ(m_status->text(), "Запуск Minecraft...");
    EXPECT_EQ(m_spinnerText->text(), "Запуск игры...") << "the screen is not shown";
}

TEST_F(DownloadScreenTest, FailureBeforeAnyProgressShowsHeadlineMessageAndBack) {
    QSignalSpy back(&m_screen, &DownloadScreen::backRequested);
    QSignalSpy cancel(&m_screen, &DownloadScreen::cancelRequested);
    // The repeated names add 480 characters with spaces between them, far too long for one line at
    // this window size but easy to break.
    const QString error =
        QStringLiteral("Установка не удалась: ") + QString("mods/very-long-name.jar ").repeated(20);

    m_screen.setFinished(false, error);

    // No record came first, so setFinished() itself has to leave the spinner view.
    EXPECT_TRUE(progressView());
    EXPECT_EQ(m_status->text(), "Обновление не удалось");
    EXPECT_EQ(m_status->styleSheet(), "color: #ff6b6b; font-weight: bold;");
    EXPECT_EQ(m_status->font().pointSize(), 14);
    EXPECT_TRUE(m_message->isVisible());
    EXPECT_EQ(m_message->text(), error);
    EXPECT_TRUE(m_message->wordWrap());
    EXPECT_LE(m_message->width(), m_screen.width()) << "a long error wraps";
    EXPECT_FALSE(m_cancel->isVisible());
    EXPECT_TRUE(m_back->isVisible());

    QTest::mouseClick(m_back, Qt::LeftButton);
    EXPECT_EQ(back.count(), 1);
    EXPECT_EQ(cancel.count(), 0);
}

TEST_F(DownloadScreenTest, SuccessShowsTheGreenHeadline) {
    m_screen.setFinished(true, "Готово");

    EXPECT_EQ(m_status->text(), "Готово к игре!");
    EXPECT_EQ(m_status->styleSheet(), "color: #92FF94; font-weight: bold;");
    EXPECT_EQ(m_message->text(), "Готово");
    EXPECT_TRUE(m_back->isVisible());
}

TEST_F(DownloadScreenTest, ResetAfterAFailureRestoresTheStartOfARun) {
    m_screen.updateProgress(record(2, 4, 1, 2, 5 * kMiB));
    m_screen.setFinished(false, "Не удалось запустить Minecraft");

    m_screen.reset();

    EXPECT_TRUE(spinnerView());
    EXPECT_EQ(m_spinnerText->text(), kPreparing);
    EXPECT_EQ(m_status->text(), kPreparing);
    EXPECT_EQ(m_status->styleSheet(), "color: #26A4EF;");
    EXPECT_EQ(m_files->text(), "0/0 файлов");
    EXPECT_EQ(m_speed->text(), kSpeedPending);
    EXPECT_EQ(m_overall->value(), 0);
    EXPECT_EQ(m_file->value(), 0);
    EXPECT_TRUE(m_cancel->isVisible());
    EXPECT_FALSE(m_back->isVisible());
    EXPECT_TRUE(m_message->isHidden());
    EXPECT_TRUE(m_message->text().isEmpty());

    QSignalSpy cancel(&m_screen, &DownloadScreen::cancelRequested);
    // The button takes clicks once it has been on display for a double-click interval.
    qel::test::waitUntilClicksCount();
    QTest::mouseClick(m_cancel, Qt::LeftButton);
    EXPECT_EQ(cancel.count(), 1);
}

TEST_F(DownloadScreenTest, RecordAfterTheEndLeavesHeadlineAndButtons) {
    m_screen.setFinished(false, "Установка не удалась: disk full");

    // A late record still moves the numbers, 3 of 4 giving 75, but must not bring back the running
    // state.
    m_screen.updateProgress(record(3, 4, 1, 2));

    EXPECT_EQ(m_files->text(), "3/4 файлов (0 ошибок)");
    EXPECT_EQ(m_overall->value(), 75);
    EXPECT_EQ(m_status->text(), "Обновление не удалось");
    EXPECT_TRUE(m_message->isVisible());
    EXPECT_FALSE(m_cancel->isVisible());
    EXPECT_TRUE(m_back->isVisible());
}

TEST_F(DownloadScreenTest, ABurstOfRecordsIsShownOncePerFrameEndingOnTheLast) {
    struct Case {
        const char* name;
        std::function<void()> after;
        QString files;
        int overall;
        int file;
    };
    const QString lastFiles = QStringLiteral("9999/10000 файлов (1 ошибок)");
    const std::vector<Case> cases = {
        {"the event loop runs", [] { QTest::qWait(kFrameWaitMs); }, lastFiles, 99, 99},
        {"the end comes at once",
         [this] { m_screen.setFinished(false, "Установка не удалась: disk full"); }, lastFiles, 99,
         99},
        {"a reset comes at once",
         [this] {
             m_screen.reset();
             QTest::qWait(kFrameWaitMs);
         },
         "0/0 файлов", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_screen.reset();
        QTest::qWait(kFrameWaitMs);
        PaintCounter filePaints(m_file);
        QElapsedTimer burst;
        burst.start();
        // The file bar's value changes with every record, the overall bar's every hundredth.
        for (int i = 0; i < 10000; ++i) {
            m_screen.updateProgress(record(i, 10000, i % 100, 100, i * 1000, i == 9999 ? 1 : 0));
            if (i % 100 == 99) {
                QCoreApplication::processEvents();
                QThread::msleep(2);
            }
        }
        c.after();
        const qint64 frames = burst.elapsed() / 16 + 1;

        EXPECT_LE(filePaints.paints, frames + 2) << "over " << burst.elapsed() << " ms";
        EXPECT_LE(filePaints.paints, 60);
        EXPECT_EQ(m_files->text(), c.files);
        EXPECT_EQ(m_overall->value(), c.overall);
        EXPECT_EQ(m_file->value(), c.file);
    }
}
