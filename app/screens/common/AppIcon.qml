import QtQuick
import QtQuick.Controls.impl
import TaviloShare

// One of the application's line icons, tinted with one colour.
IconImage {
    property string glyph
    property int size: 24

    width: size
    height: size
    sourceSize: Qt.size(size, size)
    source: glyph ? "qrc:/TaviloShare/assets/icons/" + glyph + ".svg" : ""
    color: Theme.colors.titleText
}
