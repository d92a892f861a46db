// The anchor of the Linux window benchmarks: a bare Qt 6 window that does no
// more than a measuring window must show, so that what QM5 Demo costs beyond
// it can be told apart from what Qt and the display cost anyway. It sets the
// texts of three read-only line edits five times a second on a QTimer.
//
//   build/bench/anchor [--seconds N] [--serial DEVICE]
//
// With --serial it also exchanges "M", "PP" and "PM" with the unit on that
// device at each tick, as plainly as termios allows (blocking reads of the
// 8-byte reply, 50 ms at most): the least a measuring program pays for its
// exchanges.
//
// With --seconds it settles for a second, then measures its own CPU over N
// seconds, prints it as measure_bench does ("cpu (whole program): ...") and
// ends; without, it runs until its window is closed (window_bench starts it
// so, to time its start and read its memory).
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int port = -1;

bool OpenPort(const char* path) {
    port = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (port < 0 || ::tcgetattr(port, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(port, TCSANOW, &t) == 0;
}

// Sends a command line and reads the 8-byte reply, waiting 50 ms at most.
QString Exchange(const char* command) {
    char line[4];
    const int length = std::snprintf(line, sizeof line, "%s\r", command);
    ::tcflush(port, TCIOFLUSH);
    if (::write(port, line, size_t(length)) != length)
        return "---";
    char reply[8];
    size_t got = 0;
    QElapsedTimer waited;
    waited.start();
    while (got < sizeof reply && waited.elapsed() < 50) {
        pollfd p{port, POLLIN, 0};
        if (::poll(&p, 1, int(50 - waited.elapsed())) <= 0)
            break;
        const ssize_t n = ::read(port, reply + got, sizeof reply - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    return got == sizeof reply ? QString::fromLatin1(reply, 7) : QString("---");
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 0;
    const char* serial = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--serial") && i + 1 < argc)
            serial = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--serial DEVICE]\n", argv[0]);
            return 2;
        }
    }
    if (serial && !OpenPort(serial)) {
        std::fprintf(stderr, "cannot open %s\n", serial);
        return 1;
    }
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("QM5 Anchor");
    auto* layout = new QVBoxLayout(&window);
    QLineEdit* edits[3];
    for (auto*& edit : edits) {
        edit = new QLineEdit("---");
        edit->setReadOnly(true);
        layout->addWidget(edit);
    }
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        static const char* const commands[3] = {"M", "PP", "PM"};
        for (int i = 0; i < 3; ++i)
            edits[i]->setText(port >= 0 ? Exchange(commands[i])
                                        : QString::asprintf("%+07.3f", (ticks * (i + 3) % 2000) / 100.0 - 10.0));
    });
    timer.start(200);
    window.show();
    if (!seconds)
        return app.exec();

    QTimer::singleShot(1000, [] { QApplication::exit(0); });
    app.exec();
    const double cpuStart = ProcessCpuSeconds();
    const int ticksStart = ticks;
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, [] { QApplication::exit(0); });
    app.exec();
    const double elapsed = double(wall.elapsed()) / 1000.0, cpu = ProcessCpuSeconds() - cpuStart;
    std::printf("ticks: %d\n", ticks - ticksStart);
    std::printf("cpu (whole program): %.3f s in %.0f s = %.3f %% of one core\n", cpu, elapsed, 100.0 * cpu / elapsed);
    return 0;
}
