#pragma once
// The drop-down menu of a flat image button: a list of commands, shown as a popup that returns
// the command chosen, and the event that carries that command to the button's menu target.

#include <QEvent>
#include <QMenu>
#include <QPoint>
#include <QString>
#include <memory>

namespace qr {

class CDropDownMenu {
 public:
  CDropDownMenu();
  ~CDropDownMenu();

  // `command` is what choosing the item gives (1 to 65535); "&" marks the item's key.
  void AddItem(int command, const QString& text);
  void AddSeparator();
  void Clear();
  bool HoldsMenu() const;

  // Shows the popup with its top left corner at `globalPos` and waits until it closes; the chosen
  // command, or 0 when the menu was closed without a choice. Either mouse button chooses.
  int Choose(const QPoint& globalPos);

  // The popup while it is shown; null otherwise.
  QMenu* OpenPopup() const { return m_open ? m_menu.get() : nullptr; }

 private:
  std::unique_ptr<QMenu> m_menu;
  bool m_open = false;
};

// Posted to the menu target when a command was chosen from the drop-down menu.
class MenuCommandEvent : public QEvent {
 public:
  explicit MenuCommandEvent(int command);
  static QEvent::Type EventType();
  int Command() const { return m_command; }

 private:
  int m_command;
};

}  // namespace qr
