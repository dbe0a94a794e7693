/*
 * Builds GTK message dialogs and keeps each open one in the runner's set until it ends. open
 * creates a modal dialog with an optional cancel button and a confirm button. It allocates an Open
 * record holding the runner, the widget and the callback, and passes that record as the response
 * signal's data. Every path out, whether a response or the runner's destructor, goes through
 * finish_dialog. That function removes the record, destroys the widget and frees the record before
 * it calls the answer, so the callback runs with none of the dialog's state left.
 */
#include "shell/dialogs.hpp"

#include <string>
#include <string_view>

namespace halvix::shell {

namespace {

// Button labels are shown as given: an underscore is not a mnemonic.
std::string literal_label(std::string_view label) {
    // Each underscore is doubled so GTK shows it instead of reading it as a mnemonic marker:
    // "Save_as" becomes "Save__as".
    std::string out;
    for (char c : label) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

// Info, and any value not listed, falls through to an information dialog.
GtkMessageType message_type(application::handle::DialogKind kind) {
    switch (kind) {
        case application::handle::DialogKind::Warning: return GTK_MESSAGE_WARNING;
        case application::handle::DialogKind::Error: return GTK_MESSAGE_ERROR;
        case application::handle::DialogKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog*, gint response, gpointer data) {
    // Only the confirm button's ACCEPT response counts as confirmed. Cancel, closing the window or
    // Escape give other response codes and answer false.
    finish_dialog(static_cast<DialogRunner::Open*>(data), response == GTK_RESPONSE_ACCEPT);
}

}  // namespace

void finish_dialog(DialogRunner::Open* open, bool confirmed) {
    open->runner->open_.erase(open);
    // The handlers are disconnected before the widget is destroyed, so no signal can reach the
    // record after it is deleted.
    g_signal_handlers_disconnect_by_data(open->widget, open);
    gtk_widget_destroy(open->widget);
    // The answer is moved out before the record is freed and called last. By then neither the set
    // nor the widget refers to this record.
    DialogRunner::Answer answer = std::move(open->answer);
    delete open;
    if (answer) answer(confirmed);
}

DialogRunner::~DialogRunner() {
    while (!open_.empty()) finish_dialog(*open_.begin(), false);
}

void DialogRunner::open(const application::handle::MessageDialog& dialog, Answer answer) {
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind), GTK_BUTTONS_NONE,
                                               "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    if (!dialog.cancel_label.empty()) {
        gtk_dialog_add_button(GTK_DIALOG(widget), literal_label(dialog.cancel_label).c_str(), GTK_RESPONSE_CANCEL);
    }
    // Without a confirm label the button reads "OK". The cancel button is added only when a cancel
    // label is given.
    const std::string confirm = dialog.confirm_label.empty() ? std::string("OK") : literal_label(dialog.confirm_label);
    gtk_dialog_add_button(GTK_DIALOG(widget), confirm.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    // The record stays in open_ until finish_dialog deletes it. It is also the user data of the
    // response handler.
    auto* open = new Open{this, widget, std::move(answer)};
    open_.insert(open);
    g_signal_connect(widget, "response", G_CALLBACK(on_response), open);
    gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace halvix::shell
