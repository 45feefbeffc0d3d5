// A window with the kit's title bar and one text field, for the end-to-end
// tests of the field and of dragging the title bar.
// Every notification of the field appends a line to the file named by
// --out: "text <UTF-8 bytes in hex>" and "focus <0|1>".
#include <QApplication>
#include <QFile>
#include <QVBoxLayout>
#include <QWidget>

#include "kit/kit.h"
#include "kit/text_input.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QString out_path;
  bool masked = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) out_path = args[++i];
    else if (args[i] == "--masked") masked = true;
  }
  QFile out(out_path);
  if (out_path.isEmpty() || !out.open(QIODevice::WriteOnly | QIODevice::Append)) return 2;

  text_input::bind_keys();
  QWidget window;
  window.setWindowTitle("text field host");
  window.setObjectName("text-field-host");
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(kit::title_bar("Text field", nullptr, window.devicePixelRatioF()));
  auto* field = new text_input::TextInput("Type here", "");
  field->setObjectName("field");
  field->set_masked(masked);
  layout->addWidget(field);
  window.resize(420, 80);

  bool had_focus = false;
  QObject::connect(field, &text_input::TextInput::notified, field, [&] {
    QByteArray line = "text " + QByteArray::fromStdString(field->text()).toHex() + "\n";
    if (field->hasFocus() != had_focus) {
      had_focus = field->hasFocus();
      line += had_focus ? "focus 1\n" : "focus 0\n";
    }
    out.write(line);
    out.flush();
  });
  window.show();
  field->setFocus();
  return app.exec();
}
