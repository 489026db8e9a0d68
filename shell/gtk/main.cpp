// Process entry of the application: the GTK window shell, then run().
#include "app/app.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
    lumevra::GtkShell shell(argc, argv);
    lumevra::run(shell);
}
