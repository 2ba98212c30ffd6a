#include "ui/SettingsDialog.h"

#include "ui/WidgetLookup.h"

#include <QApplication>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using qel::test::button;
using qel::ui::SettingsDialog;

namespace {

class SettingsDialogTest : public ::testing::Test {
protected:
    SettingsDialogTest() {
        // The spin boxes have no text to find them by, so they are told apart by their order in
        // the tree: minimum first, maximum second.
        const QList<QSpinBox*> spins = m_dialog.findChildren<QSpinBox*>();
        m_minSpin = spins.at(0);
        m_maxSpin = spins.at(1);
    }

    SettingsDialog m_dialog;
    QSpinBox* m_minSpin = nullptr;
    QSpinBox* m_maxSpin = nullptr;
};

} // namespace

TEST_F(SettingsDialogTest, ShowsTheValuesWithTheirUnit) {
    // The limits go first, because values are clamped to the range in force when they are set.
    m_dialog.setRamLimits(512, 16384);
    m_dialog.setCurrentRam(512, 4096);

    EXPECT_EQ(m_minSpin->text(), "512 МБ");
    EXPECT_EQ(m_maxSpin->text(), "4096 МБ");
    EXPECT_EQ(m_dialog.minRamMb(), 512);
    EXPECT_EQ(m_dialog.maxRamMb(), 4096);
    EXPECT_EQ(m_dialog.windowTitle(), "Настройки");
    // Equal minimum and maximum widths mean that the user cannot change the width.
    EXPECT_EQ(m_dialog.minimumWidth(), 420);
    EXPECT_EQ(m_dialog.maximumWidth(), 420);
}

TEST_F(SettingsDialogTest, ValuesOutsideTheRangeAreClamped) {
    struct Case {
        int min, max, expectedMin, expectedMax;
    };
    const std::vector<Case> cases = {
        {100, 99999, 512, 16384},   {-1, 0, 512, 512},
        {20000, 512, 512, 512},     {8192, 2048, 2048, 2048}, // never a minimum above the maximum
        {8192, 16384, 8192, 16384},
    };
    m_dialog.setRamLimits(512, 16384);
    for (const Case& c : cases) {
        m_dialog.setCurrentRam(c.min, c.max);
        EXPECT_EQ(m_dialog.minRamMb(), c.expectedMin) << c.min;
        EXPECT_EQ(m_dialog.maxRamMb(), c.expectedMax) << c.max;
    }
}

TEST_F(SettingsDialogTest, ArrowsStepBy256AndStopAtTheBounds) {
    m_dialog.setRamLimits(512, 16384);
    m_dialog.setCurrentRam(1000, 16000);
    struct Step {
        QSpinBox* spin;
        Qt::Key key;
        int expected;
    };
    // The steps build on each other. From 1000, down gives 744, then 488 is cut to 512, where a
    // further press stays; up then gives 768. From 16000, up gives 16256, then 16512 is cut to
    // 16384.
    const std::vector<Step> steps = {
        {m_minSpin, Qt::Key_Down, 744}, {m_minSpin, Qt::Key_Down, 512},
        {m_minSpin, Qt::Key_Down, 512}, {m_minSpin, Qt::Key_Up, 768},
        {m_maxSpin, Qt::Key_Up, 16256}, {m_maxSpin, Qt::Key_Up, 16384},
        {m_maxSpin, Qt::Key_Up, 16384},
    };
    for (const Step& step : steps) {
        QTest::keyClick(step.spin, step.key);
        EXPECT_EQ(step.spin->value(), step.expected);
    }
    EXPECT_EQ(m_dialog.minRamMb(), 768);
    EXPECT_EQ(m_dialog.maxRamMb(), 16384);
}

TEST_F(SettingsDialogTest, TheMinimumGoesNoHigherThanTheMaximumAndFollowsItDown) {
    m_dialog.setRamLimits(512, 16384);
    m_dialog.setCurrentRam(2048, 4096);
    struct Step {
        const char* name;
        QSpinBox* spin;
        int value;
        int expectedMin, expectedMax;
    };
    const std::vector<Step> steps = {
        {"minimum raised past the maximum", m_minSpin, 6144, 4096, 4096},
        {"maximum lowered under the minimum", m_maxSpin, 1024, 1024, 1024},
        {"maximum raised again", m_maxSpin, 8192, 1024, 8192},
        {"minimum raised", m_minSpin, 3072, 3072, 8192},
        {"minimum lowered to the floor", m_minSpin, 100, 512, 8192},
    };
    for (const Step& step : steps) {
        step.spin->setValue(step.value);
        EXPECT_EQ(m_dialog.minRamMb(), step.expectedMin) << step.name;
        EXPECT_EQ(m_dialog.maxRamMb(), step.expectedMax) << step.name;
    }
}

TEST_F(SettingsDialogTest, ApplyAcceptsCancelAndClosingReject) {
    const std::vector<std::pair<const char*, std::function<void(QDialog*)>>> cases = {
        {"Применить",
         [](QDialog* dialog) {
             button(dialog, QStringLiteral("Применить"))->click();
         }},
        {"Отмена",
         [](QDialog* dialog) {
             button(dialog, QStringLiteral("Отмена"))->click();
         }},
        {"close",
         [](QDialog* dialog) {
             dialog->close();
         }},
    };
    // Matches the cases above by position, so both lists must be changed together.
    const std::vector<int> expected = {QDialog::Accepted, QDialog::Rejected, QDialog::Rejected};
    for (size_t i = 0; i < cases.size(); ++i) {
        SettingsDialog dialog;
        // exec blocks, so the action is queued first and runs inside its event loop. Capturing by
        // reference works because exec returns only after the action has closed the dialog, within
        // the same turn of the loop.
        QTimer::singleShot(0, [&] {
            auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_EQ(modal, &dialog);
            cases[i].second(modal);
        });
        EXPECT_EQ(dialog.exec(), expected[i]) << cases[i].first;
    }
}

TEST_F(SettingsDialogTest, RequestButtonsEmitAndLeaveTheDialogOpen) {
    QSignalSpy openRequests(&m_dialog, &SettingsDialog::openDataDirRequested);
    QSignalSpy repairRequests(&m_dialog, &SettingsDialog::repairRequested);
    // open returns at once, unlike exec, so the test can click and then look at the dialog while
    // it is still up.
    m_dialog.open();

    QTest::mouseClick(button(&m_dialog, QStringLiteral("Открыть папку данных")), Qt::LeftButton);
    QAbstractButton* repair = button(&m_dialog, QStringLiteral("Восстановить установку"));
    QTest::mouseClick(repair, Qt::LeftButton);

    EXPECT_EQ(openRequests.count(), 1);
    EXPECT_EQ(repairRequests.count(), 1);
    EXPECT_TRUE(m_dialog.isVisible());
    // open sets the result to 0, so a dialog that is visible with 0 has been neither accepted nor
    // closed.
    EXPECT_EQ(m_dialog.result(), 0);
    EXPECT_EQ(repair->toolTip(), "Проверить все файлы и переустановить повреждённые");
}

TEST_F(SettingsDialogTest, DataPathFollowsItsCaption) {
    m_dialog.setDataPath("");
    // With an empty path the caption stays, including its trailing space, since the lookup
    // compares the whole text and throws when nothing matches.
    EXPECT_NO_THROW(qel::test::label(&m_dialog, QStringLiteral("Папка данных: ")));

    m_dialog.setDataPath("/home/игрок/.local/share/didoraruruz");
    EXPECT_NO_THROW(qel::test::label(
        &m_dialog, QStringLiteral("Папка данных: /home/игрок/.local/share/didoraruruz")));
}
