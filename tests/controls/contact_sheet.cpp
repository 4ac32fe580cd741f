// Draws every control of the window in its states onto one picture, to look at by eye.
//
//   controls_contact_sheet OUT.png [DEVICE-PIXEL-RATIO]

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "controls/banded_progress_bar.h"
#include "controls/flat_image_button.h"
#include "controls/resource_bitmaps.h"
#include "controls/round_hover_button.h"

namespace {

using namespace qr;

// make returns a control parented to the window it is given, so that window deletes it; main calls
// it once per cell, with a fresh window.
struct Cell {
  QString label;
  std::function<QWidget*(QWidget* window)> make;  // the control, placed in a window of its own
};

// Both events go out through sendEvent, which delivers them before it returns, so the control
// already has its new state when the caller renders it. The point (5, 5) must lie inside the
// control; the smallest one used here is 22 by 26.
void Hover(QWidget* w) {
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(w, &enter);
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &move);
}

CRoundHoverButton* HoverButton(QWidget* window, const QString& caption) {
  auto* b = new CRoundHoverButton(window);
  b->setText(caption);
  b->setGeometry(0, 0, 86, 24);
  return b;
}

// Takes the main window's colours; three switches to the blend that also passes through
// m_crMiddle.
CBandedProgressBar* Bar(QWidget* window, int pos, bool three = false) {
  auto* bar = new CBandedProgressBar(window);
  bar->setGeometry(0, 0, 334, 24);
  bar->SetRange(0, 100);
  bar->SetStep(1);
  bar->m_crStart = RGB(128, 213, 136);
  bar->m_crMiddle = RGB(100, 190, 136);
  bar->m_crEnd = RGB(80, 160, 190);
  bar->m_bShowPercent = 1;
  bar->m_crText = RGB(75, 43, 189);
  bar->m_bThreeColors = three;
  // The position comes after SetRange because setting a range moves the position to the new lower
  // bound; the other way round, each bar would be drawn at 0.
  bar->SetPos(pos);
  return bar;
}

// The lamp starts out disabled, the state in which grey makes a difference; a caller that wants it
// hot has to enable it again first.
CFlatImageButton* LampButton(QWidget* window, int bitmap, bool grey) {
  auto* lamp = new CFlatImageButton(window);
  lamp->setGeometry(0, 0, 22, 26);
  lamp->setEnabled(false);
  lamp->m_bGrayImageWhenDisabled = grey;
  // White is the colour that turns transparent, and the idle bitmap number 0 means there is no
  // second image.
  lamp->SetImagesFromResources(bitmap, RGB(255, 255, 255), 0, 0);
  return lamp;
}

CFlatImageButton* CaptionedFlatButton(QWidget* window) {
  auto* b = new CFlatImageButton(window);
  b->setGeometry(0, 0, 100, 26);
  b->setText("&Port");
  return b;
}

// The order of the vector is the order of the rows on the sheet, from top to bottom, and main
// sizes the sheet from the number of cells.
std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  cells.push_back({"hover button", [](QWidget* w) { return HoverButton(w, "&Update"); }});
  cells.push_back({"hot", [](QWidget* w) {
                     auto* b = HoverButton(w, "&Update");
                     Hover(b);
                     return b;
                   }});
  cells.push_back({"focused", [](QWidget* w) {
                     auto* b = HoverButton(w, "&Update");
                     // A widget gets the keyboard focus only in an active window, so the window is
                     // shown and activated and its events are processed before setFocus. Without
                     // these steps the button would be drawn unfocused.
                     w->show();
                     w->activateWindow();
                     QApplication::processEvents();
                     b->setFocus();
                     QEvent leave(QEvent::Leave);  // showing the window may have put the mouse over it
                     QApplication::sendEvent(b, &leave);
                     return b;
                   }});
  cells.push_back({"pressed", [](QWidget* w) {
                     auto* b = HoverButton(w, "&Update");
                     // setDown gives the pressed look without emitting any signal, and it lasts
                     // until the control is destroyed.
                     b->setDown(true);
                     return b;
                   }});
  cells.push_back({"disabled", [](QWidget* w) {
                     auto* b = HoverButton(w, "&Cancel");
                     b->setEnabled(false);
                     return b;
                   }});
  cells.push_back({"Chinese caption", [](QWidget* w) { return HoverButton(w, QStringLiteral("&选择固件")); }});
  cells.push_back({"lamp 133", [](QWidget* w) { return LampButton(w, IDB_LAMP_GREY, false); }});
  cells.push_back({"lamp 134", [](QWidget* w) { return LampButton(w, IDB_LAMP_GREEN, false); }});
  cells.push_back({"lamp 134 greyed", [](QWidget* w) { return LampButton(w, IDB_LAMP_GREEN, true); }});
  cells.push_back({"lamp hot (enabled)", [](QWidget* w) {
                     auto* lamp = LampButton(w, IDB_LAMP_GREEN, false);
                     // Hover comes after setEnabled, since LampButton hands the lamp over disabled
                     // and disabling clears the hot state.
                     lamp->setEnabled(true);
                     Hover(lamp);
                     return lamp;
                   }});
  cells.push_back({"flat button, caption", [](QWidget* w) {
                     auto* b = CaptionedFlatButton(w);
                     b->SetImagesFromResources(IDB_LAMP_GREEN, RGB(255, 255, 255));
                     Hover(b);
                     return b;
                   }});
  cells.push_back({"raised look, default", [](QWidget* w) {
                     auto* b = CaptionedFlatButton(w);
                     b->SetFlatLook(false);
                     b->setDefault(true);
                     return b;
                   }});
  cells.push_back({"bar 0", [](QWidget* w) { return Bar(w, 0); }});
  cells.push_back({"bar 1", [](QWidget* w) { return Bar(w, 1); }});
  cells.push_back({"bar 42", [](QWidget* w) { return Bar(w, 42); }});
  cells.push_back({"bar 100", [](QWidget* w) { return Bar(w, 100); }});
  cells.push_back({"bar 70, three colours", [](QWidget* w) { return Bar(w, 70, true); }});
  return cells;
}

}  // namespace

// Returns 0 when the picture was written, 1 when saving failed and 2 when the output name is
// missing.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: controls_contact_sheet OUT.png [DEVICE-PIXEL-RATIO]\n");
    return 2;
  }
  // The platform plugin is picked while QApplication is constructed, so the variable has to be set
  // before that. With a DISPLAY the controls take on the desktop's own theme.
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const qreal ratio = argc > 2 ? std::atof(argv[2]) : 1.0;

  const auto cells = Cells();
  const int rowHeight = 34, labelWidth = 170, width = 540;
  // The image is sized in device pixels while the painter below works in logical ones. 17 cells
  // need 34 * 17 + 8 = 586 logical rows, so a ratio of 2 gives 1080 by 1172.
  QImage sheet(QSize(width, rowHeight * int(cells.size()) + 8) * ratio, QImage::Format_RGB32);
  sheet.setDevicePixelRatio(ratio);
  sheet.fill(QApplication::palette().color(QPalette::Window));
  QPainter painter(&sheet);
  int y = 4;
  for (const Cell& cell : cells) {
    // The window lives for one pass of the loop and takes its control with it, so focus or hover
    // from one cell can't leak into the next.
    auto window = std::make_unique<QWidget>();
    window->resize(400, 40);
    QWidget* control = cell.make(window.get());
    painter.setPen(Qt::black);
    painter.drawText(QRect(6, y, labelWidth, rowHeight - 8), Qt::AlignVCenter, cell.label);
    // Centres the control in the 26 pixels the label uses: a button 24 high starts 1 below y, a
    // lamp 26 high at y itself. Leaving out DrawWindowBackground keeps the sheet's fill visible
    // around and beneath what the control paints.
    control->render(&painter, QPoint(labelWidth, y + (rowHeight - 8 - control->height()) / 2), QRegion(),
                    QWidget::DrawChildren);
    y += rowHeight;
  }
  // The painter is ended by hand because its destructor would run only after the return expression
  // had saved the image.
  painter.end();
  // The file name's suffix selects the picture format.
  return sheet.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
