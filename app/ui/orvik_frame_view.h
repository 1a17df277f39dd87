#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAtomicInt>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QUrl>
#include <QVector>
#include <memory>

// The frames of one vector animation at one pixel size, painted once and then only shown.
struct OrvikFrameSet {
  // One per composition frame, from the first, cut to the pixels it covers: each starts at its
  // offset (device pixels) in the full frame. A frame equal to the one before it is that one
  // (the same image), so a held pose neither takes memory nor draws again.
  QVector<QImage> frames;
  QVector<QPoint> offsets;
  int painted = 0;  // frames painted so far, in order
  int first = 0;    // the composition's first frame
  double fps = 30;
  QPointer<QObject> painter;  // the view that paints it
  bool complete() const { return !frames.isEmpty() && painted == frames.size(); }
  qsizetype bytes() const;
};

// Shows a vector animation from a cache of its painted frames. The player (the vector animation
// item, kept invisible) paints each frame once into the cache; after that a frame change costs a
// texture swap, and nothing is drawn while the shown frame stays the same. The clock is a timer
// shared by every playing view (see kClockFps) and runs only while one plays, so a held
// animation leaves the window idle. Sets are shared by every view of the same document at the same
// pixel size.
class OrvikFrameView : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QQuickItem* player READ player WRITE setPlayer NOTIFY playerChanged)
  Q_PROPERTY(bool playerReady READ playerReady WRITE setPlayerReady NOTIFY playerChanged)
  Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)
  Q_PROPERTY(bool looping READ looping WRITE setLooping NOTIFY loopingChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
  Q_PROPERTY(bool done READ done NOTIFY doneChanged)
  Q_PROPERTY(int frame READ frame NOTIFY frameChanged)
  Q_PROPERTY(int frameCount READ frameCount NOTIFY readyChanged)
  Q_PROPERTY(int framesDrawn READ framesDrawn NOTIFY framesDrawnChanged)

 public:
  friend class OrvikFrameClock;
  explicit OrvikFrameView(QQuickItem* parent = nullptr);
  ~OrvikFrameView() override;

  QUrl source() const { return source_; }
  void setSource(const QUrl& source);
  QQuickItem* player() const { return player_; }
  void setPlayer(QQuickItem* player);
  bool playerReady() const { return playerReady_; }
  void setPlayerReady(bool ready);
  bool playing() const { return playing_; }
  void setPlaying(bool playing);
  bool looping() const { return looping_; }
  void setLooping(bool looping);
  bool ready() const { return set_ && set_->complete(); }
  bool done() const { return done_; }
  int frame() const { return shown_; }
  int frameCount() const { return set_ ? int(set_->frames.size()) : 0; }
  int framesDrawn() const { return drawn_.loadRelaxed(); }

  // Back to the first frame with the clock at zero.
  Q_INVOKABLE void restart();
  // Holds the given frame (clamped), for stills and reviews.
  Q_INVOKABLE void showFrame(int frame);

  // Frame sets kept alive beyond their last view, so a pose shown again is not painted again:
  // the last few used, up to this many bytes of frames (a long one-off animation, such as the
  // launch, is not kept for a return that never comes).
  static constexpr int kKeptSets = 4;
  static constexpr qsizetype kKeptBytes = 6 * 1024 * 1024;
  // Every playing view steps on one shared clock, so views change frames together and the
  // window draws once for all of them.
  static constexpr int kClockFps = 30;

 signals:
  void sourceChanged();
  void playerChanged();
  void playingChanged();
  void loopingChanged();
  void readyChanged();
  void doneChanged();
  void frameChanged();
  void framesDrawnChanged();
  void finished();
  // The player has not prepared the frame asked for in a long while; it should be replaced.
  void playerStuck();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  QString key() const;
  void rebind();
  void paintStep();
  void tick();
  void runClock();
  void setShown(int frame);

  QUrl source_;
  QPointer<QQuickItem> player_;
  bool playerReady_ = false;
  bool playing_ = false;
  bool looping_ = true;
  bool done_ = false;
  int shown_ = 0;
  qint64 textureKey_ = -1;  // the image the node shows (render side)
  QSize pixels_;
  QString key_;
  std::shared_ptr<OrvikFrameSet> set_;
  bool painter_ = false;  // this view paints the set (one view per set does)
  int requested_ = -1;    // the frame asked of the player
  int attempts_ = 0;
  QTimer paintTimer_;
  bool ticking_ = false;  // on the shared clock
  qint64 ticks_ = 0;      // clock ticks played since the start

  QAtomicInt drawn_ = 0;
};
