#pragma once
// The main window's push buttons: a rounded, shaded face with hover and focus edges.

#include <QPushButton>

namespace qr {

class CRoundHoverButton : public QPushButton {
  Q_OBJECT
 public:
  explicit CRoundHoverButton(QWidget* parent = nullptr);
  ~CRoundHoverButton() override;
};

}  // namespace qr
