#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    // Widgets are drawn and fed events in memory; a test never opens a window
    // on whatever display the caller has.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The English strings table, as the application ships it.
    qputenv("VELTRANE_RESOURCES", VELTRANE_SHIPPED_RESOURCES);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
