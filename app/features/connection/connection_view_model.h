#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>
#include <QtQuick/QQuickItem>
#include <memory>
#include <optional>

#include "core/models/line.h"
#include "core/util/async.h"
#include "core/util/subscription.h"
#include "core/vpn/tunnel_state.h"
#include "screen/membership_flow.h"
#include "screen/operation.h"
#include "screen/page_questions.h"

namespace velmora {

class Clock;
class Graph;

// The tunnel phases as QML sees them: TunnelPhase.Disconnected, .Connecting, .Connected,
// .Disconnecting, .Failed.
namespace TunnelPhaseEnum {
Q_NAMESPACE
QML_NAMED_ELEMENT(TunnelPhase)
enum Value {
  Disconnected = static_cast<int>(TunnelPhase::disconnected),
  Connecting = static_cast<int>(TunnelPhase::connecting),
  Connected = static_cast<int>(TunnelPhase::connected),
  Disconnecting = static_cast<int>(TunnelPhase::disconnecting),
  Failed = static_cast<int>(TunnelPhase::failed),
};
Q_ENUM_NS(Value)
}  // namespace TunnelPhaseEnum

// What the connection screen shows and does: the published tunnel state, the selected line,
// the routing mode, the latency flag and the home notice, and the user's actions, which run
// through membership gating. Questions the actions ask go to the page through questions.
class ConnectionViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(ConnectionModel)
  // The page the actions belong to: while it is hidden or gone, their failures show nothing.
  Q_PROPERTY(QQuickItem* page READ page WRITE setPage NOTIFY pageChanged)
  Q_PROPERTY(velmora::PageQuestions* questions READ questions CONSTANT)

  Q_PROPERTY(velmora::TunnelPhaseEnum::Value phase READ phase NOTIFY stateChanged)
  // The phase by name ("disconnected", "connecting", …): the mascot's pose.
  Q_PROPERTY(QString phaseName READ phaseName NOTIFY stateChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
  Q_PROPERTY(QString statusKey READ statusKey NOTIFY stateChanged)
  Q_PROPERTY(QString sublineKey READ sublineKey NOTIFY stateChanged)
  Q_PROPERTY(QString buttonKey READ buttonKey NOTIFY stateChanged)
  // "progress", "stop" or "power".
  Q_PROPERTY(QString buttonIcon READ buttonIcon NOTIFY stateChanged)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY stateChanged)
  // The other routing mode may be chosen (neither connecting nor disconnecting).
  Q_PROPERTY(bool modeChangeAllowed READ modeChangeAllowed NOTIFY stateChanged)
  // Error key or service message of the published state; empty without one.
  Q_PROPERTY(QString error READ error NOTIFY stateChanged)
  Q_PROPERTY(QString durationText READ durationText NOTIFY durationChanged)
  // The delay in milliseconds, or null when unknown.
  Q_PROPERTY(QVariant latencyMs READ latencyMs NOTIFY stateChanged)
  Q_PROPERTY(QString downloadText READ downloadText NOTIFY stateChanged)
  Q_PROPERTY(QString uploadText READ uploadText NOTIFY stateChanged)
  Q_PROPERTY(bool latencyBusy READ latencyBusy NOTIFY latencyBusyChanged)

  Q_PROPERTY(bool globalMode READ globalMode NOTIFY globalModeChanged)

  // Traffic stays blocked after the tunnel dropped unexpectedly (only while no tunnel of ours is
  // up or coming up).
  Q_PROPERTY(bool trafficBlocked READ trafficBlocked NOTIFY blockedChanged)
  Q_PROPERTY(bool unblocking READ unblocking NOTIFY blockedChanged)

  Q_PROPERTY(bool automatic READ automatic NOTIFY lineChanged)
  Q_PROPERTY(QString lineName READ lineName NOTIFY lineChanged)
  Q_PROPERTY(QString lineCountry READ lineCountry NOTIFY lineChanged)
  Q_PROPERTY(QString lineIso READ lineIso NOTIFY lineChanged)

  // The service's home notice; an empty title means there is none to show.
  Q_PROPERTY(QString noticeTitle READ noticeTitle NOTIFY noticeChanged)
  Q_PROPERTY(QString noticeUrl READ noticeUrl NOTIFY noticeChanged)
  Q_PROPERTY(QString noticeHtml READ noticeHtml NOTIFY noticeChanged)

 public:
  explicit ConnectionViewModel(QObject* parent = nullptr);
  ~ConnectionViewModel() override;

  void classBegin() override {}
  void componentComplete() override;

  QQuickItem* page() const { return page_; }
  void setPage(QQuickItem* page);

  TunnelPhaseEnum::Value phase() const { return static_cast<TunnelPhaseEnum::Value>(state_.phase); }
  QString phaseName() const { return tunnelPhaseName(state_.phase); }
  bool connected() const { return state_.phase == TunnelPhase::connected; }
  QString statusKey() const;
  QString sublineKey() const;
  QString buttonKey() const;
  QString buttonIcon() const;
  bool buttonEnabled() const { return state_.phase != TunnelPhase::disconnecting; }
  bool modeChangeAllowed() const {
    return state_.phase != TunnelPhase::connecting && state_.phase != TunnelPhase::disconnecting;
  }
  QString error() const { return state_.error.value_or(QString()); }
  QString durationText() const;
  QVariant latencyMs() const;
  QString downloadText() const;
  QString uploadText() const;
  bool latencyBusy() const { return latencyBusy_; }
  bool globalMode() const { return global_; }
  bool trafficBlocked() const;
  bool unblocking() const { return unblocking_; }
  bool automatic() const { return !line_.has_value(); }
  QString lineName() const { return line_ ? line_->name : QString(); }
  QString lineCountry() const { return line_ ? line_->country : QString(); }
  QString lineIso() const { return line_ ? line_->iso : QString(); }
  QString noticeTitle() const { return noticeTitle_; }
  QString noticeUrl() const { return noticeUrl_; }
  QString noticeHtml() const { return noticeHtml_; }

  // The operations give null when ignored. Failures to show come as errorRaised; the operation
  // reports the outcome as well.
  //
  // The main button: connect when neither connected nor connecting, else disconnect (which also
  // cancels a running connect). Ignored while disconnecting.
  Q_INVOKABLE velmora::Operation* toggle();
  // Choosing a routing mode; while connected it asks first and then reconnects.
  Q_INVOKABLE velmora::Operation* chooseMode(bool global);
  // The manual delay test.
  Q_INVOKABLE velmora::Operation* refreshLatency();
  // The blocked-traffic notice: connect as the main button does, or lift the block.
  Q_INVOKABLE velmora::Operation* reconnect();
  Q_INVOKABLE velmora::Operation* unblock();
  PageQuestions* questions() const { return questions_; }

 signals:
  void pageChanged();
  void stateChanged();
  void durationChanged();
  void latencyBusyChanged();
  void globalModeChanged();
  void lineChanged();
  void noticeChanged();
  void blockedChanged();
  // A failure to show as an error message (a localisation key or a service text).
  void errorRaised(const QString& key);

 private:
  Graph* graph() const;
  // Membership gating bound to this page.
  ConnectionActionContext actionContext(Graph* g);
  void attach();
  void setNotice(const QString& title, const QString& url, const QString& html);
  // One step of the connected time: the time to wait for the next one, in milliseconds.
  qint64 tickDuration();
  bool pageShown() const;
  void setState(const TunnelState& s);
  // Asks the helper again whether traffic is blocked, when no tunnel of ours is active.
  void recheckBlocked();
  void setUnblocking(bool busy);

  QPointer<QQuickItem> page_;
  bool attached_ = false;
  TunnelState state_;
  std::optional<qint64> connectedAtMs_;  // state_.connectedAt, since the epoch
  std::shared_ptr<Clock> clock_;         // read once: finding the graph walks the QML contexts
  std::optional<Line> line_;
  bool global_ = false;
  bool latencyBusy_ = false;
  bool blocked_ = false;
  bool unblocking_ = false;
  QMetaObject::Connection pageVisible_;
  QString shownDuration_;  // the connected time the screen was last told
  QString noticeTitle_;
  QString noticeUrl_;
  QString noticeHtml_;
  Subscription stateSub_;
  Subscription lineSub_;
  Subscription modeSub_;
  Subscription busySub_;
  Subscription noticeSub_;
  Subscription blockedSub_;
  PageQuestions* questions_ = new PageQuestions(this);
  // Shared with running coroutines: false once the screen is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
