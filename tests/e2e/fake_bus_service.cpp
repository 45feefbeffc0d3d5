// A stand-in desktop on a private session bus for the end-to-end tests,
// compiled by the test itself: the file manager's ShowItems (recorded, one
// line per call) and the desktop portal's colour scheme, which a line
// "scheme N" on standard input changes and announces.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <unistd.h>

namespace {

// main fills both from its two arguments before it registers anything, so a call already finds
// them set.
QString record_path;
uint scheme = 0;

// One instance serves both object paths: calls are told apart by member name alone, without a look
// at path or interface.
class Desktop : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.member() == QLatin1String("ShowItems")) {
      QFile f(record_path);
      // Two URIs in one call give "a", a tab, "b" and a newline. The caller gets its reply even
      // when the record can't be opened.
      if (f.open(QIODevice::Append)) {
        const QStringList uris = m.arguments().value(0).toStringList();
        f.write((uris.join(QLatin1Char('\t')) + QLatin1Char('\n')).toUtf8());
      }
      bus.send(m.createReply());
      return true;
    }
    if (m.member() == QLatin1String("Read")) {
      // Read answers with a variant inside a variant, as the portal's Read does, while
      // SettingChanged below wraps the number once.
      const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(inner))));
      return true;
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) return 1;
  record_path = QString::fromLocal8Bit(argv[1]);
  scheme = QString::fromLocal8Bit(argv[2]).toUInt();
  QDBusConnection bus = QDBusConnection::sessionBus();
  Desktop desktop;
  // Objects come before names, so a client that waits for a name to appear finds the object behind
  // it.
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &desktop) ||
      !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &desktop) ||
      !bus.registerService(QStringLiteral("org.freedesktop.FileManager1")) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
    return 2;
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char line[64] = {0};
    // One byte stays zero to end the string for sscanf. End of input or a read error ends the
    // process.
    const ssize_t n = read(0, line, sizeof line - 1);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    uint value = 0;
    if (std::sscanf(line, "scheme %u", &value) == 1) {
      scheme = value;
      QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"),
                                                       QStringLiteral("SettingChanged"));
      signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
             << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
      bus.send(signal);
      std::printf("sent %u\n", value);
      std::fflush(stdout);
    }
  });
  // Printed only once both names are held, and flushed because stdout to a pipe is buffered in
  // blocks.
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
