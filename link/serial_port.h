#pragma once
// The serial port type the reader thread uses: Qt Serial Port where Qt has
// it, and the program's own Win32 port on Windows, where Qt Serial Port is
// not part of the toolchain the program is built with.

#ifdef _WIN32
#include "link/windows_serial_port.h"
namespace halvorn::link {
using SerialPort = WindowsSerialPort;
}  // namespace halvorn::link
#else
#include <QSerialPort>
namespace halvorn::link {
using SerialPort = QSerialPort;
}  // namespace halvorn::link
#endif
