#include "ui/DisplayText.h"
#include "ui/DownloadScreen.h"
#include "ui/LoginScreen.h"
#include "ui/MainWindow.h"
#include "ui/ServerListScreen.h"
#include "ui/SettingsDialog.h"

#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <functional>
#include <gtest/gtest.h>

using qel::ui::MainWindow;

namespace {

// A word of `length` letters, with no place to break.
QString word(int length) {
    QString text;
    for (int i = 0; i < length; ++i) {
        text += QChar(u"ОченьДлинноеИмяБезПробелов"[i % 26]);
    }
    return text;
}

// How the label's text lays out at the label's width, as a wrapped label lays it out: broken
// only where words may break.
QSizeF laidOut(const QLabel& label) {
    QTextDocument document;
    document.setDefaultFont(label.font());
    document.setDocumentMargin(0);
    if (label.textFormat() == Qt::PlainText) {
        document.setPlainText(label.text());
    } else {
        document.setHtml(label.text());
    }
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    document.setTextWidth(label.contentsRect().width());
    return {document.idealWidth(), document.size().height()};
}

// The label's whole text stands inside the label.
void expectWhole(const QLabel* label, const char* what) {
    ASSERT_TRUE(label) << what;
    const QSizeF text = laidOut(*label);
    const QRect room = label->contentsRect();
    EXPECT_LE(text.width(), room.width() + 0.5) << what << ": a word runs past the edge";
    EXPECT_LE(text.height(), room.height() + 0.5) << what << ": lines are cut off below";
    // Inside a scroll area, the whole label is in view.
    if (const auto* area =
            qobject_cast<const QScrollArea*>(label->parentWidget()->parentWidget())) {
        EXPECT_LE(label->height(), area->viewport()->height()) << what << ": scrolled out of view";
    }
}

const QLabel* labelHolding(const QWidget* root, const QString& part) {
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().remove(QChar(0x200b)).contains(part)) {
            return label;
        }
    }
    return nullptr;
}

struct Place {
    const char* what;
    QString longWord;
    std::function<void(MainWindow&, const QString&)> show;
};

} // namespace

// A word wider than its wrapped label breaks inside, so the whole text shows, at the window's
// smallest size and at its first one.
TEST(LongWords, AWordWiderThanItsLabelBreaksInsideItAndShowsWhole) {
    const std::vector<Place> places = {
        {"server name in the details", word(90),
         [](MainWindow& window, const QString& name) {
             qel::models::ServerInfo server;
             server.id = "s1";
             server.name = name.toStdString();
             server.description = "Описание";
             window.serverListScreen()->setServers({server});
             window.showScreen(MainWindow::ServerList);
         }},
        {"sign-in error", "player_" + word(60) + "@example.org",
         [](MainWindow& window, const QString& longWord) {
             window.loginScreen()->setError("Неверный логин: " + longWord);
             window.showScreen(MainWindow::Login);
         }},
        {"failure message", word(120) + ".jar",
         [](MainWindow& window, const QString& longWord) {
             window.downloadScreen()->reset();
             window.downloadScreen()->setFinished(
                 false, "Установка не удалась: Hash mismatch for mods/" + longWord);
             window.showScreen(MainWindow::Download);
         }},
    };
    for (const QSize size : {QSize(800, 520), QSize(900, 600)}) {
        for (const Place& place : places) {
            SCOPED_TRACE(std::string(place.what) + " at " + std::to_string(size.width()));
            MainWindow window;
            window.resize(size);
            place.show(window, place.longWord);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            QTest::qWait(20);
            EXPECT_EQ(window.size(), size) << "the word widened the window";
            // The head of the word, as far as any line holds it.
            expectWhole(labelHolding(&window, place.longWord.left(10)), place.what);
        }
    }
}

TEST(LongWords, ALongDataPathShowsWholeInTheSettings) {
    MainWindow window;
    qel::ui::SettingsDialog dialog(&window);
    const QString path = "/home/" + word(100) + "/.local/share/didoraruruz";
    dialog.setDataPath(path);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(20);
    EXPECT_EQ(dialog.width(), 420);
    expectWhole(labelHolding(&dialog, "Папка данных: "), "data path");
}

// Only runs without a place to break are given one, and never inside a character.
TEST(LongWords, WrappableTextBreaksOnlyRunsNoLabelHolds) {
    const QString zws(QChar(0x200b));
    EXPECT_EQ(qel::ui::wrappableText(""), "");
    EXPECT_EQ(qel::ui::wrappableText("Установка не удалась: disk full"),
              "Установка не удалась: disk full");
    EXPECT_EQ(qel::ui::wrappableText("/home/player/.local/share/didoraruruz"),
              "/home/player/.local/share/didoraruruz");
    EXPECT_EQ(qel::ui::wrappableText("ab " + QString(21, 'x')),
              "ab " + QStringList(21, "x").join(zws));
    // A letter beyond the first plane is a pair of units, an accented letter two characters:
    // neither is split.
    const QString pair = QString::fromUtf8("\xf0\x9d\x90\x80");
    const QString accented = QString::fromUtf8("e\xcc\x81");
    EXPECT_EQ(qel::ui::wrappableText(QString(10, 'a') + pair + accented + QString(10, 'b')),
              QStringList(10, "a").join(zws) + zws + pair + zws + accented + zws +
                  QStringList(10, "b").join(zws));
}
