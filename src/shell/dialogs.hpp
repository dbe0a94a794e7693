#pragma once
// Native message dialogs: GTK dialogs run on the main thread while the thread
// that asked waits for the answer.
#include <functional>
#include <memory>
#include <set>

#include <gtk/gtk.h>

#include "application/handle/desktop_services.hpp"

namespace halvix::shell {

class DialogRunner {
public:
    using Answer = std::function<void(bool confirmed)>;

    DialogRunner() = default;
    // Open dialogs are answered as cancelled.
    ~DialogRunner();
    DialogRunner(const DialogRunner&) = delete;
    DialogRunner& operator=(const DialogRunner&) = delete;

    // Opens the dialog (main thread); `answer` is called once, on the main
    // thread, when the user answers or the dialog goes away.
    void open(const application::handle::MessageDialog& dialog, Answer answer);

    struct Open {
        DialogRunner* runner = nullptr;
        GtkWidget* widget = nullptr;
        Answer answer;
    };

private:
    friend void finish_dialog(Open* open, bool confirmed);
    std::set<Open*> open_;
};

// Ends an open dialog with the answer.
void finish_dialog(DialogRunner::Open* open, bool confirmed);

}  // namespace halvix::shell
