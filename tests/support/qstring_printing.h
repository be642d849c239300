#pragma once
// GoogleTest prints a QString as its text (in double quotes) rather than as
// bytes. Found by argument-dependent lookup, so it sits in QString's own
// (global) namespace.

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
