#pragma once
// Modal message boxes behind a small interface, so tests can record what the
// program would have shown instead of blocking on a modal dialog.

#include <QString>

class QWidget;

namespace halvorn::app {

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void warning(const QString& title, const QString& text) = 0;
    virtual void error(const QString& title, const QString& text) = 0;
    virtual void information(const QString& title, const QString& text) = 0;
    // An information box about a file just written: the box's text, then the
    // file's full path and a way to its folder. Unless shown otherwise, as
    // `information`.
    virtual void file_written(const QString& title, const QString& text, const QString& path) {
        (void)path;
        information(title, text);
    }
    // A yes/no question; true for yes.
    virtual bool question(const QString& title, const QString& text) = 0;
};

// Shows real QMessageBox dialogs over `parent`.
class QtMessageBoxes final : public MessageBoxes {
public:
    explicit QtMessageBoxes(QWidget* parent) : parent_(parent) {}
    void warning(const QString& title, const QString& text) override;
    void error(const QString& title, const QString& text) override;
    void information(const QString& title, const QString& text) override;
    void file_written(const QString& title, const QString& text, const QString& path) override;
    bool question(const QString& title, const QString& text) override;

private:
    QWidget* parent_;
};

}  // namespace halvorn::app
