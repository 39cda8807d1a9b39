// Windows: a console window of the program's own (started from Explorer,
// or a card dropped onto it), and the plain words for a user who never
// types.
#include <conio.h>
#include <windows.h>

#include <cstdio>

#include "programs/raw2bmp-card/card.h"

namespace card {

bool ownConsole() {
    DWORD processes[2];
    // The call returns how many processes share the console, even when that is more than the two
    // slots hold. 1 means this program is alone in it, so the window goes when it ends; a shell
    // that started it would count too, giving 2 or more.
    return GetConsoleProcessList(processes, 2) == 1;
}

void printDropHelp(std::FILE* to) {
    std::fputs(
        "raw2bmp-card turns the RAW pictures of a Kodak C633 or C330 into BMP pictures.\n"
        "\n"
        "To convert a memory card: open This PC in File Explorer and drag the card's\n"
        "drive (or any folder of RAW files) onto raw2bmp-card.exe or its shortcut.\n"
        "To convert some pictures: select the .RAW files and drag them onto it.\n"
        "\n"
        "The pictures go into a folder card-YYYY-MM-DD in your Pictures folder;\n"
        "dragging the same card again goes on in that same folder.\n",
        to);
}

void printWhatToDo(std::FILE* to, int status) {
    // Status 0 prints nothing; the Windows entry point passes 0 after the drop help, so that no
    // advice follows it.
    if (status == 1)
        std::fputs(
            "\nSome pictures were not converted: the lines above say which, and why. Once that\n"
            "is put right, drag the card or the files onto raw2bmp-card again: the pictures\n"
            "already made are kept, and only the others are converted.\n",
            to);
    else if (status == 2)
        std::fputs(
            "\nNothing was converted: the line above says why. Drag a card's drive, a folder\n"
            "or .RAW files onto raw2bmp-card.exe.\n",
            to);
}

void waitIfOwnConsole() {
    if (ownConsole()) {
        std::fputs("Press a key to close this window.\n", stdout);
        // Flushed before the wait, or a buffered prompt could stay unseen while _getch waits for a
        // key.
        std::fflush(stdout);
        _getch();
    }
}

}  // namespace card
