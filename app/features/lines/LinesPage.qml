import QtQuick

Item {
    objectName: "lines-page"
}
