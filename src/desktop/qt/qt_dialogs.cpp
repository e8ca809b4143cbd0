#include "desktop/qt/qt_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>
#include <utility>

#include "desktop/qt/qt_text.h"

namespace qm::desktop {

namespace {

// A dialog's answer handler that runs at most once, whichever of the dialog's signals comes
// first (its button, or its destruction unanswered); copies share the one handler.
template <class T> auto answer_once(std::function<void(T)> on_answer)
{
    auto handler = std::make_shared<std::function<void(T)>>(std::move(on_answer));
    return [handler](T answer) {
        auto taken = std::exchange(*handler, nullptr);
        if (!taken)
            return;
        try {
            taken(std::move(answer));
        } catch (...) {
            // A handler must not throw into the event loop.
        }
    };
}

}  // namespace

void open_message_dialog(const MessageDialog& dialog, QWidget* parent, QObject* context,
                         std::function<void(bool)> on_answer)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(to_qstring(dialog.title));
    // Plain text always: a dialog's text may hold names and values a page chose, which must never
    // be read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(to_qstring(dialog.text));
    box->setIcon(dialog.kind == MessageDialog::Kind::error         ? QMessageBox::Critical
                     : dialog.kind == MessageDialog::Kind::warning ? QMessageBox::Warning
                                                                   : QMessageBox::Information);
    QPushButton* ok =
        box->addButton(to_qstring(dialog.ok_label.empty() ? "OK" : dialog.ok_label), QMessageBox::AcceptRole);
    if (dialog.cancel_label)
        box->addButton(to_qstring(*dialog.cancel_label), QMessageBox::RejectRole);
    // Answered exactly once: by a button, or as "no" when the box goes away unanswered.
    auto once = answer_once(std::move(on_answer));
    QPointer<QPushButton> ok_button(ok);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, ok_button, once]() { once(ok_button && box->clickedButton() == ok_button.data()); });
    QObject::connect(box, &QObject::destroyed, context, [once]() { once(false); });
    box->open();
}

void open_folder_picker(const FolderDialog& dialog, QWidget* parent, QObject* context,
                        std::function<void(std::optional<std::string>)> on_answer)
{
    auto* picker = new QFileDialog(parent);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly, true);
    // Qt's own dialog: a portal dialog may never answer on a desktop without one.
    picker->setOption(QFileDialog::DontUseNativeDialog, true);
    if (dialog.title)
        picker->setWindowTitle(to_qstring(*dialog.title));
    auto once = answer_once(std::move(on_answer));
    QObject::connect(picker, &QFileDialog::finished, picker, [picker, once](int result) {
        QStringList chosen = picker->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty())
            once(QDir::cleanPath(chosen.front()).toStdString());
        else
            once(std::nullopt);
    });
    QObject::connect(picker, &QObject::destroyed, context, [once]() { once(std::nullopt); });
    picker->open();
}

}  // namespace qm::desktop
