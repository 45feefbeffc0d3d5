// quarlox-alert: shows one message as a plain-text critical dialog titled
// "Quarlox". The app starts it detached, with the message as the only argument.
#include <QApplication>
#include <QMessageBox>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString message = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Quarlox"), message, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.setObjectName(QStringLiteral("quarlox-alert"));
  box.exec();
  return 0;
}
