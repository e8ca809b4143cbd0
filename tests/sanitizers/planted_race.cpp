// Checks the ThreadSanitizer hints of core/tsan_hints.h on a real Qt hand-over: a worker posts
// work to the main thread's event loop through QMetaObject::invokeMethod.
//   ordered: the worker fills a value and a captured string before posting; the run reads both.
//            ThreadSanitizer must stay silent (the hints order the run after the post).
//   racy:    the worker writes the value again after posting. ThreadSanitizer must report the
//            race (the hints order only what the queue orders).
#include <QCoreApplication>
#include <QObject>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/tsan_hints.h"

namespace {

int shared_value = 0;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "ordered") != 0 && std::strcmp(argv[1], "racy") != 0)) {
        std::fprintf(stderr, "usage: %s ordered|racy\n", argv[0]);
        return 2;
    }
    const bool racy = std::strcmp(argv[1], "racy") == 0;
    QCoreApplication app(argc, argv);
    QObject receiver;
    int seen = 0;
    std::size_t seen_length = 0;

    std::thread worker([&] {
        shared_value = 1;
        std::string text(64, 'x');
        {
            const qm::tsan::Posting posting(&receiver);
            auto work = [&, text = std::move(text)] {
                seen = shared_value;
                seen_length = text.size();
                QCoreApplication::quit();
            };
            QMetaObject::invokeMethod(&receiver, qm::tsan::posted(&receiver, std::move(work)), Qt::QueuedConnection);
        }
        if (racy)
            shared_value = 2;
    });
    app.exec();
    worker.join();
    std::printf("seen %d, %zu characters\n", seen, seen_length);
    return 0;
}
