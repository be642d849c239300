/*
 * Gathers seven embedded PNG sizes into one QIcon and passes it to the theme lookup as its
 * fallback.
 */
#include "app/program_icon.h"

#include <QString>

namespace halvorn::app {

QIcon program_icon() {
    QIcon built_in;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        built_in.addFile(QStringLiteral(":/icons/halvorn-data-logger-%1.png").arg(size), QSize(size, size));
    }
    return QIcon::fromTheme(QStringLiteral("halvorn-data-logger"), built_in);
}

}  // namespace halvorn::app
