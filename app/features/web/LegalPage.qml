import QtQuick
import Velmora.Web

// An agreement by its route's type ("/legal/terms", "/terms", "/privacy", ...).
PublicPage {
    objectName: "legal-page"
    name: params.type || ""
}
