#include "ui/ServerListScreen.h"

#include "support/AimedClicks.h"
#include "ui/WidgetLookup.h"

#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using qel::models::ServerInfo;
using qel::test::button;
using qel::test::label;
using qel::ui::ServerListScreen;

namespace {

// The details label starts with this text, which is how the fixture finds it, and an empty list
// brings it back.
const QString kPlaceholder = QStringLiteral("Выберите сервер для подробностей");

// The version and loader are the same for each record, so the expected rows end in "(1.20.1)".
ServerInfo server(std::string id, std::string name, std::string description,
                  int recommendedRamMb = 4096) {
    ServerInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.description = std::move(description);
    info.clientVersion = "1.20.1";
    info.loader = "fabric";
    info.recommendedRamMb = recommendedRamMb;
    return info;
}

// The records differ in memory, so details taken from the wrong row are noticed, and the last one
// has an empty description.
const std::vector<ServerInfo> kThree = {
    server("survival", "Выживание", "Классика", 4096),
    server("creative", "Творчество", "Строй что хочешь", 2048),
    server("minigames", "Мини-игры", "", 6144),
};

// Rebuilds the expected rich text. The four strings go in with one call, which does not look for
// markers inside inserted text; the number then fills the lowest marker left, %5. Nothing is
// escaped here, so it suits only records without markup or markers.
QString details(const ServerInfo& s) {
    return QStringLiteral("<b style='color:#26A4EF;'>%1</b><br>%2<br>"
                          "<span style='color:#636e82;'>Версия: %3 | Загрузчик: %4<br>"
                          "Рекомендуемая RAM: %5 МБ</span>")
        .arg(QString::fromStdString(s.name), QString::fromStdString(s.description),
             QString::fromStdString(s.clientVersion), QString::fromStdString(s.loader))
        .arg(s.recommendedRamMb);
}

class ServerListScreenTest : public ::testing::Test {
protected:
    ServerListScreen m_screen;
    QListWidget* m_list = m_screen.findChild<QListWidget*>();
    QLabel* m_details = label(&m_screen, kPlaceholder);
    QAbstractButton* m_play = button(&m_screen, QStringLiteral("Играть"));
    QSignalSpy m_playRequests{&m_screen, &ServerListScreen::playRequested};
    QSignalSpy m_settingsRequests{&m_screen, &ServerListScreen::settingsRequested};
    QSignalSpy m_logoutRequests{&m_screen, &ServerListScreen::logoutRequested};
    QSignalSpy m_refreshRequests{&m_screen, &ServerListScreen::refreshRequested};

    // A sum of zero shows that filling the list sent no request of these four kinds.
    int allRequests() const {
        return m_playRequests.count() + m_settingsRequests.count() + m_logoutRequests.count() +
               m_refreshRequests.count();
    }

    // As a player clicks: on the screen on display, after its first double-click interval.
    void clickPlay() {
        if (!m_screen.isVisible()) {
            m_screen.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_screen));
            qel::test::waitUntilClicksCount();
        }
        qel::test::stampTestClicksAt();
        QTest::mouseClick(m_play, Qt::LeftButton);
    }
};

} // namespace

TEST_F(ServerListScreenTest, ThreeRecordsGiveThreeRowsWithTheFirstSelected) {
    m_screen.setServers(kThree);

    ASSERT_EQ(m_list->count(), 3);
    EXPECT_EQ(m_list->item(0)->text(), "Выживание  —  Классика (1.20.1)");
    EXPECT_EQ(m_list->item(1)->text(), "Творчество  —  Строй что хочешь (1.20.1)");
    EXPECT_EQ(m_list->item(2)->text(), "Мини-игры  —   (1.20.1)");
    EXPECT_EQ(m_list->currentRow(), 0);
    EXPECT_EQ(m_details->text(), details(kThree[0]));
    EXPECT_TRUE(m_play->isEnabled());
    EXPECT_EQ(allRequests(), 0);
}

TEST_F(ServerListScreenTest, SelectingARowShowsItsDetails) {
    m_screen.setServers(kThree);

    m_list->setCurrentRow(2);

    // An empty description leaves the second line of the details empty.
    EXPECT_EQ(m_details->text(), details(kThree[2]));
    // Written out by hand, so that it does not depend on the details helper.
    EXPECT_TRUE(m_details->text().contains("</b><br><br>"));
    EXPECT_TRUE(m_details->text().contains("Рекомендуемая RAM: 6144 МБ"));
}

TEST_F(ServerListScreenTest, MemoryIsShownWithoutDigitGrouping) {
    // The default locale is process-wide and must be set before the text is built. It goes back to
    // C before the check, so a failure does not leak it into later tests. With grouping, the
    // number would have a separator after the 4.
    QLocale::setDefault(QLocale(QLocale::Russian));
    m_screen.setServers({server("big", "Big", "d", 4096)});
    QLocale::setDefault(QLocale::c());

    EXPECT_TRUE(m_details->text().contains("Рекомендуемая RAM: 4096 МБ"))
        << m_details->text().toStdString();
}

TEST_F(ServerListScreenTest, ServiceTextsAreShownAsTextNotAsMarkupOrMarkers) {
    // The row is plain text and shows the characters as given, while the details label is rich
    // text and needs them escaped. The %2 in the name must survive too, instead of being replaced
    // by the description.
    m_screen.setServers({server("odd", "Name %2 <i>", "a < b & <b>c</b>")});

    EXPECT_EQ(m_list->item(0)->text(), "Name %2 <i>  —  a < b & <b>c</b> (1.20.1)");
    EXPECT_TRUE(m_details->text().startsWith("<b style='color:#26A4EF;'>Name %2 &lt;i&gt;</b><br>a "
                                             "&lt; b &amp; &lt;b&gt;c&lt;/b&gt;<br>"))
        << m_details->text().toStdString();
}

TEST_F(ServerListScreenTest, EmptyListAfterAFullOneClearsEverything) {
    m_screen.setServers(kThree);

    m_screen.setServers({});

    EXPECT_EQ(m_list->count(), 0);
    EXPECT_EQ(m_list->currentRow(), -1);
    EXPECT_EQ(m_details->text(), kPlaceholder);
    EXPECT_FALSE(m_play->isEnabled());
}

TEST_F(ServerListScreenTest, EmptyListOnAFreshScreenEmitsNothing) {
    m_screen.setServers({});

    EXPECT_EQ(allRequests(), 0);
    EXPECT_EQ(m_details->text(), kPlaceholder);
    EXPECT_FALSE(m_play->isEnabled());
}

TEST_F(ServerListScreenTest, PlayEmitsTheCurrentRowsIdAndNothingWithoutOne) {
    // Forces the button on with an empty list, so the click gets through and the missing row alone
    // holds the signal back.
    m_screen.setPlayEnabled(true);
    clickPlay();
    EXPECT_EQ(m_playRequests.count(), 0) << "no current row";

    m_screen.setServers(kThree);
    m_list->setCurrentRow(1);
    clickPlay();
    ASSERT_EQ(m_playRequests.count(), 1);
    // takeFirst also empties the spy, so the counts below start from zero.
    EXPECT_EQ(m_playRequests.takeFirst()[0].toString(), "creative");

    // Replacing the list while row 1 is current must select row 0 again and use the new ids: the
    // first click gives "lobby", not "creative".
    m_screen.setServers({server("lobby", "Лобби", "x"), server("skyblock", "Скайблок", "y")});
    clickPlay();
    m_list->setCurrentRow(1);
    clickPlay();
    ASSERT_EQ(m_playRequests.count(), 2);
    EXPECT_EQ(m_playRequests[0][0].toString(), "lobby");
    EXPECT_EQ(m_playRequests[1][0].toString(), "skyblock");
}

// The list is filled again on every way back to it; the server the player picked stays picked
// wherever it now stands, and only a list without it falls back to the first row.
TEST_F(ServerListScreenTest, FillingAgainKeepsThePickedServerAndElseTheFirstRow) {
    struct Case {
        const char* name;
        int picked; // row of kThree, -1 for none
        std::vector<ServerInfo> next;
        int expectedRow;
        std::string played;
    };
    const ServerInfo lobby = server("lobby", "Лобби", "x");
    const std::vector<Case> cases = {
        {"the same list", 1, kThree, 1, "creative"},
        {"the last row", 2, kThree, 2, "minigames"},
        {"moved up", 2, {kThree[2], kThree[0]}, 0, "minigames"},
        {"moved down", 0, {lobby, kThree[1], kThree[0]}, 2, "survival"},
        {"gone", 1, {kThree[0], kThree[2]}, 0, "survival"},
        {"nothing picked", -1, {lobby, kThree[1]}, 0, "lobby"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_screen.setServers(kThree);
        m_list->setCurrentRow(c.picked);
        m_playRequests.clear();

        m_screen.setServers(c.next);

        EXPECT_EQ(m_list->currentRow(), c.expectedRow);
        EXPECT_EQ(m_details->text(), details(c.next[static_cast<size_t>(c.expectedRow)]));
        EXPECT_TRUE(m_play->isEnabled());
        clickPlay();
        ASSERT_EQ(m_playRequests.count(), 1);
        EXPECT_EQ(m_playRequests[0][0].toString().toStdString(), c.played);
    }
}

TEST_F(ServerListScreenTest, ButtonsAndSettersDoWhatTheySay) {
    QTest::mouseClick(button(&m_screen, QStringLiteral("Настройки")), Qt::LeftButton);
    QTest::mouseClick(button(&m_screen, QStringLiteral("Выйти")), Qt::LeftButton);
    QTest::mouseClick(button(&m_screen, QStringLiteral("Обновить")), Qt::LeftButton);
    EXPECT_EQ(m_settingsRequests.count(), 1);
    EXPECT_EQ(m_logoutRequests.count(), 1);
    EXPECT_EQ(m_refreshRequests.count(), 1);

    // The pointer is taken before the name changes, since the old text finds nothing afterwards.
    QLabel* user = label(&m_screen, QStringLiteral("Не авторизован"));
    m_screen.setUsername("Steve");
    EXPECT_EQ(user->text(), "Steve");

    m_screen.setServers(kThree);
    m_screen.setPlayEnabled(false);
    EXPECT_FALSE(m_play->isEnabled());
    m_list->setCurrentRow(1);
    EXPECT_TRUE(m_play->isEnabled()) << "a selection change decides again";

    m_screen.setStatus("Доступ запрещён");
    // The lookup throws when no label has this text, so not throwing is the check.
    EXPECT_NO_THROW(label(&m_screen, QStringLiteral("Доступ запрещён")));
}

// A name or status line longer than the screen is wide ends in "…" on screen, stands whole in
// the tool tip, and keeps the buttons beside and below it where they are.
TEST_F(ServerListScreenTest, LongSingleLineTextsEndInAnEllipsisWithTheWholeTextInTheToolTip) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> set;
        QString shortText;
    };
    const std::vector<Case> cases = {
        {"user name", [&](const QString& text) { m_screen.setUsername(text); }, "Стив"},
        {"status line", [&](const QString& text) { m_screen.setStatus(text); },
         "Доступно серверов: 3"},
    };
    m_screen.resize(800, 600);
    m_screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_screen));
    QAbstractButton* signOut = button(&m_screen, QStringLiteral("Выйти"));
    const QRect signOutAt = signOut->geometry();
    for (const Case& c : cases) {
        const QString longText = QString("Очень длинный текст сервиса ").repeated(12) + "конец";
        c.set(longText);
        QLabel* shown = label(&m_screen, longText);
        QTest::qWait(50);

        EXPECT_EQ(shown->text(), longText) << c.name;
        EXPECT_EQ(shown->toolTip(), longText) << c.name;
        EXPECT_LE(shown->geometry().right(), m_screen.width()) << c.name;
        EXPECT_EQ(signOut->geometry(), signOutAt) << c.name;
        EXPECT_GT(shown->fontMetrics().horizontalAdvance(longText), shown->contentsRect().width())
            << c.name << ": the text fits, so this shows no cut";

        c.set(c.shortText);
        shown->repaint();
        EXPECT_EQ(shown->toolTip(), "") << c.name << ": a text that fits needs no tool tip";
    }
}
