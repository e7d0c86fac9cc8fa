#include "app/DemoBaseFormUnit.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>
#include <QSvgRenderer>
#include <QUrl>
#include <QVBoxLayout>

namespace {
// The client area that an outer size of 639 by 480 leaves inside a classic window frame.
constexpr int kClientWidth = 623;
constexpr int kClientHeight = 441;
constexpr int kLogoHeight = 78;
} // namespace

TvxLogoPicture::TvxLogoPicture(const QString& resource, bool stretch, QWidget* parent)
    : QLabel(parent), FRenderer(new QSvgRenderer(resource, this)), FStretch(stretch) {
  setCursor(Qt::PointingHandCursor);
  if (!stretch) setFixedWidth(FRenderer->defaultSize().width());
  setFixedHeight(kLogoHeight);
}

void TvxLogoPicture::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked();
  QLabel::mousePressEvent(event);
}

void TvxLogoPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF target = FStretch ? QRectF(rect()) : QRectF(QPointF(0, 0), FRenderer->defaultSize());
  FRenderer->render(&painter, target);
}

// Resources of a static library must be registered by hand.
static void InitLogoResources() {
  Q_INIT_RESOURCE(resources);
}

TvxDemoBaseForm::TvxDemoBaseForm(QWidget* parent) : QWidget(parent) {
  InitLogoResources();
  setObjectName("vxDemoBaseForm");
  setWindowTitle("vxDemoBaseForm");
  // Tahoma where the desktop has it, else the closest narrow sans faces, so the designed
  // label widths still hold the texts.
  QFont tahoma;
  tahoma.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans Condensed"});
  tahoma.setPixelSize(11);
  setFont(tahoma);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  // The designed size is the smallest; the window may grow.
  setMinimumSize(kClientWidth, kClientHeight);
  resize(kClientWidth, kClientHeight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  pnlLogo = new QWidget(this);
  pnlLogo->setObjectName("pnlLogo");
  pnlLogo->setFixedHeight(kLogoHeight);
  auto* logoLayout = new QHBoxLayout(pnlLogo);
  logoLayout->setContentsMargins(0, 0, 0, 0);
  logoLayout->setSpacing(0);
  imLogoLeft = new TvxLogoPicture(":/logo-left.svg", false, pnlLogo);
  imLogoMiggle = new TvxLogoPicture(":/logo-middle.svg", true, pnlLogo);
  imLogoRight = new TvxLogoPicture(":/logo-right.svg", false, pnlLogo);
  imLogoLeft->setObjectName("imLogoLeft");
  imLogoMiggle->setObjectName("imLogoMiggle");
  imLogoRight->setObjectName("imLogoRight");
  logoLayout->addWidget(imLogoLeft);
  logoLayout->addWidget(imLogoMiggle, 1);
  logoLayout->addWidget(imLogoRight);
  for (TvxLogoPicture* picture : {imLogoLeft, imLogoMiggle, imLogoRight})
    connect(picture, &TvxLogoPicture::clicked, this, [this] { imLogoLeftClick(); });

  pnlMain = new QWidget(this);
  pnlMain->setObjectName("pnlMain");
  layout->addWidget(pnlLogo);
  layout->addWidget(pnlMain, 1);
}

QString TvxDemoBaseForm::GetSupportUrl() const {
  QSettings defaults(":/defaults.ini", QSettings::IniFormat);
  return defaults.value("sample/SupportUrl").toString();
}

void TvxDemoBaseForm::imLogoLeftClick() {
  // The result is not looked at: a desktop without a browser simply shows nothing.
  QDesktopServices::openUrl(QUrl(GetSupportUrl()));
}
