#include "orvik_frame_view.h"

#include <QHash>
#include <QPainter>
#include <QPicture>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSet>
#include <QtMath>
#include <deque>

namespace {

// Every set that a view uses, and the last few used, so a pose that comes back is not painted
// again while a pose nobody shows any more does not hold its memory for ever.
struct FrameStore {
  QHash<QString, std::weak_ptr<OrvikFrameSet>> sets;
  std::deque<std::shared_ptr<OrvikFrameSet>> kept;

  std::shared_ptr<OrvikFrameSet> take(const QString& key) {
    std::shared_ptr<OrvikFrameSet> set = sets.value(key).lock();
    if (!set) {
      set = std::make_shared<OrvikFrameSet>();
      sets.insert(key, set);
    }
    std::erase(kept, set);
    kept.push_front(set);
    trim();
    return set;
  }

  // Sets still in use by a view cost nothing more to keep; the others count against the budget.
  void trim() {
    while (kept.size() > size_t(OrvikFrameView::kKeptSets)) kept.pop_back();
    qsizetype idle = 0;
    for (auto it = kept.begin(); it != kept.end();) {
      const bool inUse = it->use_count() > 1;  // a view (or the caller of take) holds it
      if (!inUse) idle += (*it)->bytes();
      if (!inUse && idle > OrvikFrameView::kKeptBytes) {
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
};

}  // namespace

qsizetype OrvikFrameSet::bytes() const {
  qsizetype total = 0;
  for (int i = 0; i < frames.size(); ++i) {
    // A held frame shares the image before it.
    if (i == 0 || frames[i].cacheKey() != frames[i - 1].cacheKey())
      total += frames[i].sizeInBytes();
  }
  return total;
}

// The one clock of every playing view; its timer runs only while a view listens.
class OrvikFrameClock : public QObject {
 public:
  static OrvikFrameClock& instance() {
    static OrvikFrameClock clock;
    return clock;
  }
  void join(OrvikFrameView* view) {
    views_.insert(view);
    if (!timer_.isActive()) timer_.start(1000 / OrvikFrameView::kClockFps);
  }
  void leave(OrvikFrameView* view) {
    views_.remove(view);
    if (views_.isEmpty()) timer_.stop();
  }

 private:
  OrvikFrameClock() {
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      const QSet<OrvikFrameView*> now = views_;
      for (OrvikFrameView* view : now)
        if (views_.contains(view)) view->tick();
    });
  }
  QSet<OrvikFrameView*> views_;
  QTimer timer_;
};

namespace {

FrameStore& store() {
  static FrameStore instance;
  return instance;
}

// The player paints nothing at all until its render thread has prepared the frame asked for;
// a prepared frame records at least its layers' state, even where it leaves every pixel clear.
qint64 emptyPictureSize() {
  static const qint64 size = [] {
    QPicture picture;
    QPainter painter(&picture);
    painter.end();
    return qint64(picture.size());
  }();
  return size;
}

// How often and how long to look for a frame the player has not prepared yet: again after 1 ms
// for the first looks, then after 10 ms; asked for again by number every few looks; the player
// replaced after a while; and a frame still empty after about two seconds taken as drawn empty.
constexpr int kQuickAttempts = 20;
constexpr int kAskAgainAfter = 4;
constexpr int kStuckAttempts = 40;
constexpr int kBlankAttempts = 200;
constexpr int kPaintBudgetMs = 8;  // painting yields to the event loop after this much

// The part of a frame that has any pixel, and where it starts; a clear frame keeps one pixel.
// A pose rarely fills its square, and the cache holds every frame of it.
QImage cropped(const QImage& image, QPoint& offset) {
  int top = image.height(), bottom = -1, left = image.width(), right = -1;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int x = 0;
    while (x < image.width() && qAlpha(line[x]) == 0) ++x;
    if (x == image.width()) continue;
    int last = image.width() - 1;
    while (qAlpha(line[last]) == 0) --last;
    top = qMin(top, y);
    bottom = y;
    left = qMin(left, x);
    right = qMax(right, last);
  }
  if (bottom < 0) {
    offset = {};
    return image.copy(0, 0, 1, 1);
  }
  offset = QPoint(left, top);
  return image.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
}

}  // namespace

OrvikFrameView::OrvikFrameView(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  paintTimer_.setSingleShot(true);
  connect(&paintTimer_, &QTimer::timeout, this, &OrvikFrameView::paintStep);
}

OrvikFrameView::~OrvikFrameView() {
  if (ticking_) OrvikFrameClock::instance().leave(this);
  set_.reset();
  store().trim();
}

void OrvikFrameView::setSource(const QUrl& source) {
  if (source == source_) return;
  source_ = source;
  emit sourceChanged();
  rebind();
}

void OrvikFrameView::setPlayer(QQuickItem* player) {
  if (player == player_) return;
  player_ = player;
  requested_ = -1;
  emit playerChanged();
  rebind();
}

void OrvikFrameView::setPlayerReady(bool ready) {
  if (ready == playerReady_) return;
  playerReady_ = ready;
  requested_ = -1;
  emit playerChanged();
  rebind();
}

void OrvikFrameView::setPlaying(bool playing) {
  if (playing == playing_) return;
  playing_ = playing;
  emit playingChanged();
  runClock();
}

void OrvikFrameView::setLooping(bool looping) {
  if (looping == looping_) return;
  looping_ = looping;
  emit loopingChanged();
  restart();
}

QString OrvikFrameView::key() const {
  if (source_.isEmpty() || pixels_.isEmpty()) return {};
  return QStringLiteral("%1@%2x%3")
      .arg(source_.toString())
      .arg(pixels_.width())
      .arg(pixels_.height());
}

// A new document, size or player: find the set for it, and paint it when nobody has.
void OrvikFrameView::rebind() {
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  pixels_ = QSize(qCeil(width() * dpr), qCeil(height() * dpr));
  const QString now = key();
  const bool wasReady = ready();
  if (now != key_) {
    key_ = now;
    set_.reset();
    set_ = key_.isEmpty() ? nullptr : store().take(key_);
    if (!set_) store().trim();
    painter_ = false;
    requested_ = -1;
    attempts_ = 0;
    restart();
  }
  if (wasReady != ready()) emit readyChanged();
  runClock();
  update();
  paintStep();
}

void OrvikFrameView::paintStep() {
  if (!set_ || set_->complete()) return;
  if (!painter_) {
    if (set_->painter && set_->painter != this) {
      // Another view paints it; look again shortly (it may go away half-way).
      paintTimer_.start(30);
      return;
    }
    painter_ = true;
    set_->painter = this;
  }
  auto* item = qobject_cast<QQuickPaintedItem*>(player_.data());
  if (!item || !playerReady_ || item->property("source").toUrl() != source_) return;
  if (set_->frames.isEmpty()) {
    const int first = item->property("startFrame").toInt();
    const int end = item->property("endFrame").toInt();
    set_->first = first;
    set_->fps = qMax(1, item->property("frameRate").toInt());
    set_->frames.resize(qMax(1, end - first));
    set_->offsets.resize(set_->frames.size());
  }
  const QSizeF composition(item->width(), item->height());
  if (composition.isEmpty()) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const qreal scale =
      qMin(pixels_.width() / composition.width(), pixels_.height() / composition.height());

  QElapsedTimer budget;
  budget.start();
  while (!set_->complete() && budget.elapsed() < kPaintBudgetMs) {
    const int index = set_->painted;
    const int frame = set_->first + index;
    if (requested_ != frame) {
      QMetaObject::invokeMethod(item, "gotoAndStop", Q_ARG(int, frame));
      requested_ = frame;
    }
    QPicture picture;
    {
      QPainter recorder(&picture);
      item->paint(&recorder);
    }
    if (picture.size() <= emptyPictureSize() && ++attempts_ < kBlankAttempts) {
      // Running ahead of the player's render thread can leave it idle: ask again by number.
      if (attempts_ % kAskAgainAfter == 0) requested_ = -1;
      // A player given a new document sometimes never prepares its frames: ask for a new one.
      if (attempts_ == kStuckAttempts) emit playerStuck();
      paintTimer_.start(attempts_ < kQuickAttempts ? 1 : 10);
      return;
    }
    QImage image(pixels_, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
      painter.translate((pixels_.width() - composition.width() * scale) / 2,
                        (pixels_.height() - composition.height() * scale) / 2);
      painter.scale(scale, scale);
      painter.drawPicture(0, 0, picture);
    }
    // A painted frame moves the player on to the next one by itself; after an empty one where
    // it stands is not known, so the next frame is asked for by number.
    requested_ = picture.size() > emptyPictureSize() ? frame + 1 : -1;
    attempts_ = 0;
    QPoint offset;
    image = cropped(image, offset);
    if (index > 0 && set_->offsets[index - 1] == offset && set_->frames[index - 1] == image)
      image = set_->frames[index - 1];
    image.setDevicePixelRatio(dpr);
    set_->frames[index] = image;
    set_->offsets[index] = offset;
    set_->painted = index + 1;
    if (index == shown_) update();
  }
  if (!set_->complete()) {
    paintTimer_.start(0);
    return;
  }
  emit readyChanged();
  runClock();
  update();
}

void OrvikFrameView::restart() {
  const bool wasDone = done_;
  done_ = false;
  ticks_ = 0;
  setShown(0);
  if (wasDone) emit doneChanged();
  runClock();
}

void OrvikFrameView::showFrame(int frame) { setShown(qBound(0, frame, qMax(0, frameCount() - 1))); }

// The clock runs only while there is something to show: no timer, no frame, no work.
void OrvikFrameView::runClock() {
  const bool wanted = playing_ && ready() && !done_;
  if (wanted == ticking_) return;
  ticking_ = wanted;
  if (wanted)
    OrvikFrameClock::instance().join(this);
  else
    OrvikFrameClock::instance().leave(this);
}

void OrvikFrameView::tick() {
  if (!ready()) return;
  ++ticks_;
  const int count = frameCount();
  int index = int(ticks_ * set_->fps / kClockFps);
  if (looping_) {
    index %= count;
  } else if (index >= count) {
    setShown(count - 1);
    done_ = true;
    runClock();
    emit doneChanged();
    emit finished();
    return;
  }
  setShown(index);
}

void OrvikFrameView::setShown(int frame) {
  if (frame == shown_) return;
  shown_ = frame;
  emit frameChanged();
  update();
}

QSGNode* OrvikFrameView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  if (!set_ || shown_ >= set_->painted || set_->frames.value(shown_).isNull() || !window()) {
    delete node;
    textureKey_ = -1;
    return nullptr;
  }
  if (!node) {
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    textureKey_ = -1;
  }
  // The texture changes only with the frame: the same frame again draws nothing new.
  const QImage& image = set_->frames.at(shown_);
  if (textureKey_ != image.cacheKey()) {
    node->setTexture(window()->createTextureFromImage(image));
    textureKey_ = image.cacheKey();
    drawn_.fetchAndAddRelaxed(1);
    QMetaObject::invokeMethod(this, &OrvikFrameView::framesDrawnChanged, Qt::QueuedConnection);
  }
  // The frame's square is centred in the item; the cut image sits at its offset within it.
  const qreal dpr = image.devicePixelRatio();
  const QPointF offset = QPointF(set_->offsets.at(shown_)) / dpr;
  const QSizeF size = image.deviceIndependentSize();
  node->setRect(QRectF((width() - pixels_.width() / dpr) / 2 + offset.x(),
                       (height() - pixels_.height() / dpr) / 2 + offset.y(), size.width(),
                       size.height()));
  return node;
}

void OrvikFrameView::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickItem::geometryChange(now, before);
  if (now.size() != before.size()) rebind();
}

void OrvikFrameView::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) rebind();
}
