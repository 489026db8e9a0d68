// Process entry of the headless host (integration tests and diagnostics).
#include "app/app.hpp"
#include "shell/headless/headless_shell.hpp"

int main() {
    lumevra::HeadlessShell shell;
    lumevra::run(shell);
}
