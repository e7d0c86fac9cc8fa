#pragma once
// A sample window: a logo strip across the top and an empty main panel below it.

#include <QLabel>
#include <QWidget>

class QSvgRenderer;

// A picture that shows an SVG resource at its own size (or stretched) and reports clicks.
class TvxLogoPicture : public QLabel {
  Q_OBJECT
public:
  TvxLogoPicture(const QString& resource, bool stretch, QWidget* parent);

signals:
  void clicked();

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  QSvgRenderer* FRenderer;
  bool FStretch;
};

class TvxDemoBaseForm : public QWidget {
  Q_OBJECT
public:
  explicit TvxDemoBaseForm(QWidget* parent = nullptr);

  // The address of the support web page.
  virtual QString GetSupportUrl() const;

  QWidget* pnlLogo;
  TvxLogoPicture* imLogoLeft;
  TvxLogoPicture* imLogoMiggle;
  TvxLogoPicture* imLogoRight;
  QWidget* pnlMain;

protected:
  // Opens the support page with the desktop's URL opener.
  virtual void imLogoLeftClick();
};
