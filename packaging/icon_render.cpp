// Renders the application's SVG artwork to the PNG sizes of the hicolor icon theme at build time,
// so the package's icons always match the artwork in assets/.
//   velmora_icon_render <input.svg> <output-dir> <size>...
// writes <output-dir>/<size>/app.velmora.Velmora.png for each size.

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velmora_icon_render <input.svg> <output-dir> <size>...\n");
    return 2;
  }
  // No window system needed: the image is painted in memory.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "velmora_icon_render: cannot read %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    bool ok = false;
    const int size = QString::fromLatin1(argv[i]).toInt(&ok);
    if (!ok || size < 8 || size > 1024) {
      std::fprintf(stderr, "velmora_icon_render: bad size %s\n", argv[i]);
      return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      svg.render(&painter, QRectF(0, 0, size, size));
    }
    const QString dir = QString::fromLocal8Bit(argv[2]) + QStringLiteral("/%1").arg(size);
    const QString file = dir + QStringLiteral("/app.velmora.Velmora.png");
    if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
      std::fprintf(stderr, "velmora_icon_render: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
