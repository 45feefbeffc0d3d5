// A plain container with a 1 px line along some of its edges, as the border
// that parts a toolbar or a column from what is beside it.
#pragma once
#include <QWidget>

#include "services/palette.h"

namespace kit {

class Edged : public QWidget {
 public:
  // Lines along `edges` in the translucent `colour`; the container's layout
  // keeps its content off them with its margins.
  Edged(Qt::Edges edges, theme::Translucent colour, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Qt::Edges edges_;
  theme::Translucent colour_;
};

}  // namespace kit
