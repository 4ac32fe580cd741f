// The window's tests run offscreen, display or not: pixels and events without a screen.

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Nothing a test does reaches the desktop of the machine it runs on (a notification, a sleep
  // inhibitor): the buses of this process and of the programs it starts lead nowhere.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qr7430-tests/bus");
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qr7430-tests/bus");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
