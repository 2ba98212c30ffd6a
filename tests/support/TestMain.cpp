#include "support/LogCapture.h"

#include <QApplication>
#include <gtest/gtest.h>

// Shared entry point of the test programs: a real QApplication (offscreen unless the caller
// chose a platform) so that widgets, threads and child processes behave as in the launcher.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
