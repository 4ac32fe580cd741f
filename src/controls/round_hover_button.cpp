#include "controls/round_hover_button.h"

namespace qr {

CRoundHoverButton::CRoundHoverButton(QWidget* parent) : QPushButton(parent) { setAutoDefault(false); }

CRoundHoverButton::~CRoundHoverButton() = default;

}  // namespace qr
