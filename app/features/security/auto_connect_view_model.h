#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/QQmlParserStatus>
#include <memory>

#include "core/security/auto_connect.h"
#include "core/util/subscription.h"
#include "screen/operation.h"

namespace velmora {

// The trusted Wi-Fi names, one row each (role "name").
class TrustedNetworkListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the auto-connect view model owns its list")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit TrustedNetworkListModel(QObject* parent) : QAbstractListModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(names_.size()); }
  void setNames(const QStringList& names);

 signals:
  void countChanged();

 private:
  QStringList names_;
};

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
  Q_PROPERTY(velmora::TrustedNetworkListModel* trusted READ trusted CONSTANT)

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
  TrustedNetworkListModel* trusted() const { return trusted_; }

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
  TrustedNetworkListModel* trusted_;
  Subscription sub_;
};

}  // namespace velmora
