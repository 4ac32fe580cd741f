// Speed of the window's progress bar: a repaint at 100 % of a bar 191 by 14 dialog units (the
// window's bar, in dialog units of the desktop's 9-point sans serif), and the processor time that
// the 100 progress steps of a run cost the window. Run by bench/controls_bench.sh.
//
//   qr7430-controls-bench [REPAINTS]
//
// The steps of a run come one per block sent or programmed, each block followed by a pause of
// 300 ms, so 100 steps span at least 30 s; their cost is measured against that.

#include <time.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "controls/banded_progress_bar.h"

namespace {

constexpr double kRepaintGoalMs = 1.0;
constexpr double kStepsGoal = 0.01;
constexpr double kShortestRunOf100StepsS = 100 * 0.3;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Dialog units to pixels with the dialog font's base units: a quarter of its average character
// width (of A-Z and a-z) across, an eighth of its height down.
QSize DialogUnitsToPixels(const QFont& font, int width, int height) {
  const QFontMetrics metrics(font);
  const int baseX = (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  const int baseY = metrics.height();
  return QSize(width * baseX / 4, height * baseY / 8);
}

void SetUpAsTheWindowDoes(qr::CBandedProgressBar& bar) {
  bar.SetRange(0, 100);
  bar.SetStep(1);
  bar.SetPos(0);
  bar.m_crStart = qr::RGB(128, 213, 136);
  bar.m_crMiddle = qr::RGB(100, 190, 136);
  bar.m_crEnd = qr::RGB(80, 160, 190);
  bar.m_bShowPercent = 1;
  bar.m_crText = qr::RGB(75, 43, 189);
  bar.m_bThreeColors = 0;
}

// Counts the paint events the bar receives, so a repaint that paints nothing cannot pass for fast.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

double MedianMs(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2] * 1e3;
}

// One repaint of the shown bar, through the window system's own paint path, per sample.
double RepaintMs(qr::CBandedProgressBar& bar, int repaints) {
  std::vector<double> samples;
  for (int i = 0; i < repaints; ++i) {
    const double start = WallSeconds();
    bar.repaint();
    samples.push_back(WallSeconds() - start);
  }
  return MedianMs(samples);
}

double RenderMs(qr::CBandedProgressBar& bar, qreal ratio, int repaints) {
  QImage image(bar.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  std::vector<double> samples;
  for (int i = 0; i < repaints; ++i) {
    const double start = WallSeconds();
    QPainter painter(&image);
    bar.render(&painter);
    painter.end();
    samples.push_back(WallSeconds() - start);
  }
  return MedianMs(samples);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int repaints = argc > 1 ? std::atoi(argv[1]) : 2000;

  QFont dialogFont(QStringLiteral("Sans Serif"));
  dialogFont.setPointSize(9);
  QApplication::setFont(dialogFont);
  qr::CBandedProgressBar bar;
  SetUpAsTheWindowDoes(bar);
  bar.resize(DialogUnitsToPixels(dialogFont, 191, 14));
  bar.show();
  QApplication::processEvents();
  std::printf("bar: %d x %d pixels (191 x 14 dialog units), platform %s\n", bar.width(), bar.height(),
              qPrintable(QApplication::platformName()));

  bar.SetPos(100);
  QApplication::processEvents();
  PaintCounter counter;
  bar.installEventFilter(&counter);
  const double repaintMs = RepaintMs(bar, repaints);
  std::printf("repaint at 100 %%: median %.4f ms over %d repaints, %d painted (goal: under %.1f ms) %s\n",
              repaintMs, repaints, counter.paints, kRepaintGoalMs, repaintMs < kRepaintGoalMs ? "met" : "MISSED");
  std::printf("render into an image at 100 %%: median %.4f ms at ratio 1, %.4f ms at ratio 2\n",
              RenderMs(bar, 1, repaints), RenderMs(bar, 2, repaints));

  // A run's steps as the window takes them: each report sets the position and the bar repaints.
  counter.paints = 0;
  const double cpuStart = CpuSeconds();
  for (int pos = 1; pos <= 100; ++pos) {
    bar.SetPos(pos);
    QApplication::processEvents();
  }
  bar.SetPos(0);
  QApplication::processEvents();
  const double stepsCpu = CpuSeconds() - cpuStart;
  const double share = stepsCpu / kShortestRunOf100StepsS;
  std::printf("100 progress steps and the reset (%d paints): %.3f ms of processor time, %.4f %% of one core "
              "over a run of %.0f s (goal: under %.0f %%) %s\n",
              counter.paints, stepsCpu * 1e3, share * 100, kShortestRunOf100StepsS, kStepsGoal * 100,
              share < kStepsGoal ? "met" : "MISSED");
  const bool painted = counter.paints >= 100;
  if (!painted) std::printf("the steps were not all painted\n");
  return painted && repaintMs < kRepaintGoalMs && share < kStepsGoal ? 0 : 1;
}
