#include "ui/DownloadScreen.h"
#include "ui/MainWindow.h"

#include <QColor>
#include <QImage>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <map>

using qel::ui::MainWindow;

namespace {

// WCAG 2 relative luminance and contrast ratio.
double luminance(const QColor& colour) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

// The declarations of one rule of the window-wide sheet.
QString rule(const QString& sheet, const QString& selector) {
    const QRegularExpression block(QRegularExpression::escape(selector) + R"(\s*\{([^}]*)\})");
    return block.match(sheet).captured(1);
}

// A colour property; an empty colour when the rule does not set it.
QColor property(const QString& declarations, const QString& name) {
    const QRegularExpression value("(?<![-\\w])" + QRegularExpression::escape(name) +
                                   R"(\s*:\s*(#[0-9A-Fa-f]{6}))");
    const QRegularExpressionMatch match = value.match(declarations);
    return match.hasMatch() ? QColor(match.captured(1)) : QColor();
}

// The chunk's gradient at `at` (0 at its left end, 1 at its right), from its stops.
QColor gradientAt(const QString& chunk, double at) {
    std::map<double, QColor> stops;
    const QRegularExpression stop(R"(stop\s*:\s*([\d.]+)\s+(#[0-9A-Fa-f]{6}))");
    for (auto it = stop.globalMatch(chunk); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        stops[match.captured(1).toDouble()] = QColor(match.captured(2));
    }
    EXPECT_GE(stops.size(), 2u) << chunk.toStdString();
    if (stops.size() < 2) {
        return {};
    }
    auto right = stops.lower_bound(at);
    if (right == stops.begin()) {
        return right->second;
    }
    if (right == stops.end()) {
        return std::prev(right)->second;
    }
    const auto left = std::prev(right);
    const double t = (at - left->first) / (right->first - left->first);
    const auto mix = [t](double a, double b) {
        return a + (b - a) * t;
    };
    return QColor::fromRgbF(static_cast<float>(mix(left->second.redF(), right->second.redF())),
                            static_cast<float>(mix(left->second.greenF(), right->second.greenF())),
                            static_cast<float>(mix(left->second.blueF(), right->second.blueF())));
}

bool near(QRgb pixel, const QColor& colour, int tolerance) {
    return std::abs(qRed(pixel) - colour.red()) <= tolerance &&
           std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Pixels of `image` close to `colour`.
int pixelsNear(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += near(image.pixel(x, y), colour, 24) ? 1 : 0;
        }
    }
    return count;
}

} // namespace

// The percentage stands centred; whatever lies under each part of it (the chunk's gradient
// where the chunk reaches, the groove elsewhere), it reads at the contrast that WCAG asks for
// normal text.
TEST(ProgressBar, ThePercentageStandsOutFromWhatLiesUnderItAtNoneHalfAndAll) {
    const MainWindow window;
    const QString bar = rule(window.styleSheet(), "QProgressBar");
    const QString chunk = rule(window.styleSheet(), "QProgressBar::chunk");
    const QColor groove = property(bar, "background");
    const QColor text = property(bar, "color");
    // Over the chunk the bar draws its selection colour, when the sheet gives one.
    const QColor selection = property(bar, "selection-color");
    const QColor overChunk = selection.isValid() ? selection : text;
    ASSERT_TRUE(groove.isValid() && text.isValid());

    for (const double filled : {0.0, 0.5, 1.0}) {
        // The text's span around the middle of the bar.
        for (const double at : {0.45, 0.5, 0.55}) {
            const bool onChunk = at < filled;
            const QColor under = onChunk ? gradientAt(chunk, at / filled) : groove;
            const QColor written = onChunk ? overChunk : text;
            EXPECT_GE(contrast(written, under), 4.5)
                << written.name().toStdString() << " over " << under.name().toStdString() << " at "
                << at << " of a bar filled to " << filled;
        }
    }
}

// The same on screen: the download screen's bars draw the text in both colours as the chunk
// reaches under it.
TEST(ProgressBar, DrawsThePercentageInTheSelectionColourOverTheChunk) {
    MainWindow window;
    window.showScreen(MainWindow::Download);
    window.downloadScreen()->showProgress();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString bar = rule(window.styleSheet(), "QProgressBar");
    const QColor text = property(bar, "color");
    const QColor selection = property(bar, "selection-color");
    ASSERT_TRUE(selection.isValid());

    int bars = 0;
    for (QProgressBar* progress : window.downloadScreen()->findChildren<QProgressBar*>()) {
        if (!progress->isTextVisible() || progress->maximum() == 0) {
            continue;
        }
        ++bars;
        progress->setValue(0);
        const QImage empty = progress->grab().toImage();
        // (The dark selection colour is too close to the groove's to be told apart there.)
        EXPECT_GT(pixelsNear(empty, text), 5);

        progress->setValue(100);
        const QImage full = progress->grab().toImage();
        EXPECT_EQ(pixelsNear(full, text), 0);
        EXPECT_GT(pixelsNear(full, selection), 5);
    }
    EXPECT_EQ(bars, 2);
}
