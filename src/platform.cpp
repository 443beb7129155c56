// The only calls into the operating system: the console width and the clock.
#include "platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>
#include <initializer_list>

static int columns_of(int descriptor) {
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// The console is found wherever one of the standard streams or the
// controlling terminal leads, so redirecting stdout keeps its width.
int16_t console_columns() {
    int columns = 0;
    for (int descriptor : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO})
        if (!columns)
            columns = columns_of(descriptor);
    if (!columns) {
        int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (terminal >= 0) {
            columns = columns_of(terminal);
            close(terminal);
        }
    }
    if (!columns)
        return 80;
    return static_cast<int16_t>(columns > 255 ? 255 : columns);
}

uint16_t clock_seed() {
    return static_cast<uint16_t>(static_cast<unsigned long long>(time(nullptr)) & 0xFFFF);
}
