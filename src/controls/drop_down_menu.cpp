/*
 * Stores each command as a property on its menu action and reads it back from the action the popup
 * returns, so no separate table has to follow the menu.
 */
#include "controls/drop_down_menu.h"

#include <QAction>

namespace qr {
namespace {

constexpr const char* kCommandProperty = "qrMenuCommand";

}  // namespace

CDropDownMenu::CDropDownMenu() : m_menu(std::make_unique<QMenu>()) {}

CDropDownMenu::~CDropDownMenu() = default;

void CDropDownMenu::AddItem(int command, const QString& text) {
  QAction* action = m_menu->addAction(text);
  action->setProperty(kCommandProperty, command & 0xFFFF);
}

void CDropDownMenu::AddSeparator() { m_menu->addSeparator(); }

void CDropDownMenu::Clear() { m_menu->clear(); }

bool CDropDownMenu::HoldsMenu() const { return !m_menu->actions().isEmpty(); }

int CDropDownMenu::Choose(const QPoint& globalPos) {
  // exec runs its own event loop, so other code can call OpenPopup meanwhile.
  m_open = true;
  QAction* chosen = m_menu->exec(globalPos);
  m_open = false;
  return chosen ? chosen->property(kCommandProperty).toInt() : 0;
}

MenuCommandEvent::MenuCommandEvent(int command) : QEvent(EventType()), m_command(command & 0xFFFF) {}

QEvent::Type MenuCommandEvent::EventType() {
  // Registered once, at the first call; later events share the number.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace qr
