import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Extras

// The account's orders, newest as the service lists them.
BusinessScaffold {
    id: ordersPage
    objectName: "orders-page"
    titleKey: "orders"
    onRefresh: function () { return orders.refresh() }
    readonly property real textScale: Qt.application.font.pixelSize > 0
                                      ? Math.max(1, Qt.application.font.pixelSize / 14) : 1
    intro: Component { BusinessHero { titleKey: "ordersHeroTitle"; hintKey: "ordersHeroHint" } }

    OrdersModel { id: orders }

    AsyncPanel {
        objectName: "orders-list"
        Layout.fillWidth: true
        value: orders.orders
        onRetry: orders.retry()
        content: Component {
            ColumnLayout {
                property var asyncData
                spacing: 12
                BusinessEmpty {
                    visible: !!asyncData && asyncData.count === 0
                    key: "noOrders"
                }
                Repeater {
                    model: asyncData
                    delegate: OrderCard {
                        Layout.fillWidth: true
                        textScale: ordersPage.textScale
                        onCopyRequested: function (text) {
                            orders.copy(text)
                            Orvik.showMessage(ordersPage, "copied", "success")
                        }
                    }
                }
            }
        }
    }
}
