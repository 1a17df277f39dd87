import QtQuick

Item {
    objectName: "connection-page"
}
