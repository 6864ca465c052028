/*
 * Creates the application object and returns InitInstance()'s result as exit code.
 */
#include "ui_qt/orvel_updater_app.h"

int main(int argc, char** argv) {
    orvel::ui::COrvelUpdaterApp theApp;
    return theApp.InitInstance(argc, argv);
}
