// The anchor of the Linux window benchmarks: a bare Qt 6 window that does no
// more than a measuring window must show, so that what QM5 Demo costs beyond
// it can be told apart from what Qt and the display cost anyway. It sets the
// texts of three read-only line edits five times a second on a QTimer.
//
//   build/bench/anchor [--seconds N]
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
#include <sys/resource.h>

namespace {

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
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
        for (int i = 0; i < 3; ++i)
            edits[i]->setText(QString::asprintf("%+07.3f", (ticks * (i + 3) % 2000) / 100.0 - 10.0));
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
