#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/QQmlParserStatus>
#include <memory>

#include "core/security/auto_connect.h"
#include "core/util/subscription.h"
#include "screen/operation.h"
#include "screen/record_list_model.h"

namespace velmora {

// The auto-connect settings page: where the platform has no auto-connect it says so and loads
// nothing; otherwise it loads the settings and saves every change at once.
class AutoConnectViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(AutoConnectModel)
  Q_PROPERTY(Phase phase READ phase NOTIFY stateChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(bool enabled READ enabled NOTIFY stateChanged)
  Q_PROPERTY(bool wifi READ wifi NOTIFY stateChanged)
  Q_PROPERTY(bool cellular READ cellular NOTIFY stateChanged)
  Q_PROPERTY(bool configured READ configured NOTIFY stateChanged)
  // The trusted Wi-Fi names, one row each (role "name").
  Q_PROPERTY(velmora::RecordListModel* trusted READ trusted CONSTANT)

 public:
  enum Phase { Unsupported, Loading, Failed, Ready };
  Q_ENUM(Phase)

  explicit AutoConnectViewModel(QObject* parent = nullptr);
  ~AutoConnectViewModel() override;
  void classBegin() override {}
  void componentComplete() override;

  Phase phase() const;
  bool busy() const { return state_.busy; }
  bool enabled() const { return settings().enabled; }
  bool wifi() const { return settings().wifi; }
  bool cellular() const { return settings().cellular; }
  bool configured() const { return settings().configured; }
  RecordListModel* trusted() const { return trusted_; }

  Q_INVOKABLE velmora::Operation* reload();
  // Each fails with "autoConnectSaveFailed" when the settings were not saved.
  Q_INVOKABLE velmora::Operation* setEnabled(bool on);
  Q_INVOKABLE velmora::Operation* setWifi(bool on);
  Q_INVOKABLE velmora::Operation* setCellular(bool on);
  // A blank name or one already listed changes nothing.
  Q_INVOKABLE velmora::Operation* addTrusted(const QString& name);
  Q_INVOKABLE velmora::Operation* removeTrusted(int row);

 signals:
  void stateChanged();

 private:
  AutoConnectSettings settings() const { return state_.settings.value_or(AutoConnectSettings{}); }
  Operation* change(const std::optional<AutoConnectSettings>& next);
  void apply(const AutoConnectPageState& state);

  bool supported_ = false;
  std::shared_ptr<AutoConnectPage> page_;
  AutoConnectPageState state_;
  RecordListModel* trusted_;
  Subscription sub_;
};

}  // namespace velmora
